# The page's files below web/ named in T2_WEB_ASSET_PATHS, embedded in the plug-in as constant
# data: library t2_web_assets holds one record per file (its path relative to web/, its bytes,
# a NUL byte after them).
# The bytes are pulled in by the assembler's .incbin, so no file is ever turned into source
# text; the generated source carries each file's SHA-256, so that a changed file changes the
# source and no compiler cache hands back stale bytes.

set(T2_WEB_ROOT "${PROJECT_SOURCE_DIR}/web")
# The embedded page files, relative to web/. Nothing else below web/ (the page's tooling, its
# sources and tests) is embedded. Each must exist and be non-empty: an empty embedded file is
# served as absent.
set(T2_WEB_ASSET_PATHS
  "common/Parameters.json"
  "common/css/style.css"
  "common/fonts/Poppins/OFL.txt"
  "common/fonts/Poppins/Poppins-Bold.ttf"
  "common/fonts/Poppins/Poppins-Light.ttf"
  "common/fonts/Poppins/Poppins-Regular.ttf"
  "common/fonts/Poppins/Poppins-SemiBold.ttf"
  "common/img/OrvaneLogoWhite.svg"
  "common/img/TORQALogo.png"
  "common/img/natural_white.svg"
  "common/img/resize-right.svg"
  "common/img/trash.svg"
  "dist/assets/MaterialStudio.css"
  "dist/assets/MaterialStudio.js"
  "dist/assets/Poppins-Bold.ttf"
  "dist/assets/Poppins-Light.ttf"
  "dist/assets/Poppins-Regular.ttf"
  "dist/assets/Poppins-SemiBold.ttf"
  "dist/assets/SharedSystems.js"
  "dist/assets/WebGLRenderer.js"
  "dist/assets/WebGPURenderer.js"
  "dist/assets/black-base-color.png"
  "dist/assets/black-normal.png"
  "dist/assets/black-roughness.png"
  "dist/assets/browserAll.js"
  "dist/assets/colorToUniform.js"
  "dist/assets/index.css"
  "dist/assets/index.js"
  "dist/assets/ink-base-color.png"
  "dist/assets/ink-normal.png"
  "dist/assets/ink-roughness.png"
  "dist/assets/rubber-base-color.png"
  "dist/assets/rubber-normal.png"
  "dist/assets/rubber-roughness.png"
  "dist/assets/silver-base-color.png"
  "dist/assets/silver-normal.png"
  "dist/assets/silver-roughness.png"
  "dist/assets/webworkerAll.js"
  "dist/index.html"
  "dist/licenses.html"
  "img/Tessel2Logo.svg"
)
set(T2_WEB_FILES "")
foreach(relative IN LISTS T2_WEB_ASSET_PATHS)
  set(path "${T2_WEB_ROOT}/${relative}")
  if(NOT EXISTS "${path}" OR IS_DIRECTORY "${path}")
    message(FATAL_ERROR "The page file web/${relative} is missing")
  endif()
  file(SIZE "${path}" size)
  if(size EQUAL 0)
    message(FATAL_ERROR "The page file web/${relative} is empty")
  endif()
  list(APPEND T2_WEB_FILES "${path}")
endforeach()
# The table is kept in ascending byte order of the path.
list(SORT T2_WEB_FILES COMPARE STRING)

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
