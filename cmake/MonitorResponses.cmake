# The monitor stage's two impulse responses (processor/resources/monitor, written by
# scripts/make-monitor-responses), embedded as constant data: library t2_monitor_responses
# defines BinaryData::NS10NEWShort_wav and BinaryData::phone_wav with their sizes
# (processor/resources/MonitorResponses.h). As for the page's files, the bytes come in through
# the assembler's .incbin and the generated source carries each file's SHA-256, so a changed
# response changes the source and no compiler cache hands back stale bytes.

set(T2_MONITOR_RESPONSE_FILES
  "${PROJECT_SOURCE_DIR}/processor/resources/monitor/NS10NEWShort.wav"
  "${PROJECT_SOURCE_DIR}/processor/resources/monitor/phone.wav")
set(T2_MONITOR_RESPONSE_SOURCE "${CMAKE_BINARY_DIR}/generated/MonitorResponseData.cpp")

add_custom_command(OUTPUT "${T2_MONITOR_RESPONSE_SOURCE}"
  COMMAND "${CMAKE_COMMAND}" "-DFILES=${T2_MONITOR_RESPONSE_FILES}" -DOUTPUT=${T2_MONITOR_RESPONSE_SOURCE}
          -P "${PROJECT_SOURCE_DIR}/cmake/GenerateMonitorResponses.cmake"
  DEPENDS ${T2_MONITOR_RESPONSE_FILES} "${PROJECT_SOURCE_DIR}/cmake/GenerateMonitorResponses.cmake"
          "${PROJECT_SOURCE_DIR}/cmake/IncbinSource.cmake"
  COMMENT "Embedding the monitor impulse responses"
  VERBATIM)

add_library(t2_monitor_responses STATIC "${T2_MONITOR_RESPONSE_SOURCE}")
set_source_files_properties("${T2_MONITOR_RESPONSE_SOURCE}" PROPERTIES OBJECT_DEPENDS "${T2_MONITOR_RESPONSE_FILES}")
target_include_directories(t2_monitor_responses PUBLIC "${PROJECT_SOURCE_DIR}")
target_compile_features(t2_monitor_responses PRIVATE cxx_std_20)
