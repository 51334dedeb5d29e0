# The named resources (editor/resources/BinaryData.h), embedded as constant data: library
# t2_named_resources defines BinaryData::licenses_txt, BinaryData::NS10NEWShort_wav and
# BinaryData::phone_wav with their sizes, the identifier and file name lists and the lookups,
# and installs the process-wide resource lookup from a static initialiser. The monitor stage's
# two impulse responses come from processor/resources/monitor (written by
# scripts/make-monitor-responses). As for the page's files, the bytes come in through the
# assembler's .incbin and the generated source carries each file's SHA-256, so a changed file
# changes the source and no compiler cache hands back stale bytes.

set(T2_NAMED_RESOURCE_FILES
  "${PROJECT_SOURCE_DIR}/editor/resources/licenses.txt"
  "${PROJECT_SOURCE_DIR}/processor/resources/monitor/NS10NEWShort.wav"
  "${PROJECT_SOURCE_DIR}/processor/resources/monitor/phone.wav")
set(T2_NAMED_RESOURCE_SOURCE "${CMAKE_BINARY_DIR}/generated/NamedResourceData.cpp")

add_custom_command(OUTPUT "${T2_NAMED_RESOURCE_SOURCE}"
  COMMAND "${CMAKE_COMMAND}" "-DFILES=${T2_NAMED_RESOURCE_FILES}" -DOUTPUT=${T2_NAMED_RESOURCE_SOURCE}
          -P "${PROJECT_SOURCE_DIR}/cmake/GenerateNamedResources.cmake"
  DEPENDS ${T2_NAMED_RESOURCE_FILES} "${PROJECT_SOURCE_DIR}/cmake/GenerateNamedResources.cmake"
          "${PROJECT_SOURCE_DIR}/cmake/IncbinSource.cmake"
  COMMENT "Embedding the named resources"
  VERBATIM)

add_library(t2_named_resources STATIC "${T2_NAMED_RESOURCE_SOURCE}")
set_source_files_properties("${T2_NAMED_RESOURCE_SOURCE}" PROPERTIES OBJECT_DEPENDS "${T2_NAMED_RESOURCE_FILES}")
target_include_directories(t2_named_resources PUBLIC "${PROJECT_SOURCE_DIR}")
target_link_libraries(t2_named_resources PUBLIC t2_runtime)
target_compile_features(t2_named_resources PRIVATE cxx_std_20)
