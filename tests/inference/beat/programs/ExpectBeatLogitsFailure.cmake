# Runs beat-logits on a file that is no weight file and expects exit status 1, the header error
# with its code on the standard error stream and no output file.
file(REMOVE "${OUT}")
execute_process(COMMAND "${PROGRAM}" "${WEIGHTS}" "${FEATURES}" "${OUT}"
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT result EQUAL 1)
  message(FATAL_ERROR "beat-logits exited with '${result}', not 1: ${errors}")
endif()
if(NOT errors MATCHES "Invalid model final0 resource header \\(code 5\\)")
  message(FATAL_ERROR "beat-logits printed '${errors}'")
endif()
if(EXISTS "${OUT}")
  message(FATAL_ERROR "beat-logits wrote ${OUT} after an error")
endif()
