# The page's files below web/, embedded in the plug-in as constant data: library t2_web_assets
# holds one record per file (its path relative to web/, its bytes, a NUL byte after them).
# The bytes are pulled in by the assembler's .incbin, so no file is ever turned into source
# text; the generated source carries each file's SHA-256, so that a changed file changes the
# source and no compiler cache hands back stale bytes.

set(T2_WEB_ROOT "${PROJECT_SOURCE_DIR}/web")
file(GLOB_RECURSE T2_WEB_FILES CONFIGURE_DEPENDS LIST_DIRECTORIES false "${T2_WEB_ROOT}/*")
# Dot files and the page tooling's own folders are no part of the page.
list(FILTER T2_WEB_FILES EXCLUDE REGEX "/\\.|/node_modules/")
list(SORT T2_WEB_FILES)

set(T2_WEB_ASSET_SOURCE "${CMAKE_BINARY_DIR}/generated/WebAssetData.cpp")
set(T2_WEB_FILE_LIST "${CMAKE_BINARY_DIR}/generated/WebAssetFiles.txt")
file(WRITE "${T2_WEB_FILE_LIST}.new" "${T2_WEB_FILES}")
file(COPY_FILE "${T2_WEB_FILE_LIST}.new" "${T2_WEB_FILE_LIST}" ONLY_IF_DIFFERENT)

add_custom_command(OUTPUT "${T2_WEB_ASSET_SOURCE}"
  COMMAND "${CMAKE_COMMAND}" -DROOT=${T2_WEB_ROOT} -DLIST=${T2_WEB_FILE_LIST} -DOUTPUT=${T2_WEB_ASSET_SOURCE}
          -P "${PROJECT_SOURCE_DIR}/cmake/GenerateWebAssets.cmake"
  DEPENDS ${T2_WEB_FILES} "${T2_WEB_FILE_LIST}" "${PROJECT_SOURCE_DIR}/cmake/GenerateWebAssets.cmake"
          "${PROJECT_SOURCE_DIR}/cmake/IncbinSource.cmake"
  COMMENT "Embedding the page's files"
  VERBATIM)

add_library(t2_web_assets STATIC "${T2_WEB_ASSET_SOURCE}")
set_source_files_properties("${T2_WEB_ASSET_SOURCE}" PROPERTIES OBJECT_DEPENDS "${T2_WEB_FILES}")
target_include_directories(t2_web_assets PUBLIC "${PROJECT_SOURCE_DIR}")
target_compile_features(t2_web_assets PRIVATE cxx_std_20)
