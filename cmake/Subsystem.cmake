# One library per subsystem folder, and one test executable per subsystem.
#
# t2_add_subsystem(<name> FOLDER <dir> [DEPENDS <targets...>] [LINK <libs...>] [TEST_LINK <libs...>]
#                  [JUCE_HEADERS <module headers...>] [EXCLUDE <sub-folders...>])
#   - library t2_<name> from every .cpp below <dir> (the folder's groups included);
#   - EXCLUDE: sub-folders of <dir> (relative to it) that belong to another library: their
#     sources and the tests below tests/<dir>/<sub-folder> are left out of this subsystem;
#   - JUCE_HEADERS: the JUCE module headers the subsystem's code includes (default juce_core); they
#     choose the shared precompiled header its library and its tests use (below);
#   - test executable <name>_tests from every .cpp below tests/<dir>, labelled <name>; CTest runs
#     each of its tests in a process of its own, or, with T2_TEST_SHARDS set, the whole program in
#     that many processes (ISOLATED_TESTS: always a process per test, for suites whose tests
#     set process-wide state);
#   - every tests/<dir>/<group>/programs/CMakeLists.txt, for tests that are not GoogleTest suites
#     (add_test there with LABELS <name>);
#   - target <name>_check, which builds all of the subsystem's test programs;
# Sources are globbed, so a new file needs no edit here: re-run CMake (CONFIGURE_DEPENDS does it).

# The headers nearly every translation unit parses: JUCE's module headers above all (a TU that
# includes juce_audio_processors spends most of its compile time in them). Precompiling them
# makes a cold build several times faster; ccache still caches these compiles when
# CCACHE_SLOPPINESS holds pch_defines and time_macros (scripts/build sets it).
#
# A precompiled header is large (120-350 MB), so the targets share a few instead of making one
# each: two tiers of headers, each compiled once for the libraries (position-independent code)
# and once for the test programs (position-independent executables, with GoogleTest), since
# GCC accepts a precompiled header only where it was compiled with the same code model. A
# subsystem whose JUCE_HEADERS stay within the core tier's modules uses the core tier, any
# other the full one. Reusing a header that includes more than a source needs costs nothing
# but the parse saved.
set(T2_PCH_STANDARD_HEADERS
  algorithm array atomic cmath cstdint cstring functional map memory mutex optional
  string string_view thread utility vector)
set(T2_PCH_CORE_MODULES juce_core juce_events juce_data_structures juce_audio_basics)
set(T2_PCH_FULL_MODULES ${T2_PCH_CORE_MODULES} juce_audio_formats juce_audio_processors juce_gui_basics juce_gui_extra)

# t2_precompile_headers(<target> <headers...>): precompiles the standard headers above and the
# given ones (as <...> includes) for the target's C++ sources. The benchmarks use it for their
# own shared header (bench/CMakeLists.txt).
function(t2_precompile_headers target)
  if(NOT T2_PRECOMPILE_HEADERS)
    return()
  endif()
  set(headers)
  foreach(header IN LISTS T2_PCH_STANDARD_HEADERS ARGN)
    list(APPEND headers "$<$<COMPILE_LANGUAGE:CXX>:<${header}$<ANGLE-R>>")
  endforeach()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

# t2_pch_tier(<out-var> <module headers...>): "core" when every header belongs to a core module.
function(t2_pch_tier out)
  set(tier core)
  foreach(header IN LISTS ARGN)
    string(REGEX REPLACE "/.*" "" module "${header}")
    if(NOT module IN_LIST T2_PCH_CORE_MODULES)
      set(tier full)
    endif()
  endforeach()
  set(${out} ${tier} PARENT_SCOPE)
endfunction()

# t2_use_shared_pch(<target> <tier> <library|test>): gives the target the tier's shared header,
# made on first use by an object library that compiles nothing else.
function(t2_use_shared_pch target tier kind)
  if(NOT T2_PRECOMPILE_HEADERS)
    return()
  endif()
  set(owner t2_pch_${tier}_${kind})
  if(NOT TARGET ${owner})
    set(source "${PROJECT_BINARY_DIR}/pch/${owner}.cpp")
    if(NOT EXISTS "${source}")
      file(WRITE "${source}" "// Holds a shared precompiled header; defines nothing.\n")
    endif()
    add_library(${owner} OBJECT "${source}")
    target_link_libraries(${owner} PRIVATE t2_juce t2_warnings)
    set(modules ${T2_PCH_CORE_MODULES})
    if(tier STREQUAL "full")
      set(modules ${T2_PCH_FULL_MODULES})
    endif()
    set(headers)
    foreach(module IN LISTS modules)
      list(APPEND headers ${module}/${module}.h)
    endforeach()
    if(kind STREQUAL "test")
      target_link_libraries(${owner} PRIVATE GTest::gtest GTest::gmock)
      list(APPEND headers gtest/gtest.h gmock/gmock.h)
      # Compiled as the test executables compile their code, or GCC refuses it for them.
      set_target_properties(${owner} PROPERTIES POSITION_INDEPENDENT_CODE OFF T2_TEST_CODE ON)
      target_compile_options(${owner} PRIVATE -fPIE)
    endif()
    t2_precompile_headers(${owner} ${headers})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${owner})
endfunction()

# t2_unity(<target>): with T2_UNITY_BUILD, compiles the target's sources eight to a translation
# unit. Most of a test file's compile time goes to generating the same code again (GoogleTest's
# and JUCE's templates are instantiated anew in every file, even with precompiled headers), so
# batching them makes a cold build of the tests about half as costly; scripts/test builds this
# way. Each test file keeps its code in a namespace named after the file, so that one file's
# helpers never meet another's in a batch; the libraries' internal names are distinct across each
# folder.
#
# The batches are written here rather than by CMake's UNITY_BUILD, whose batch files include each
# source by its absolute path: that path would be part of every batch's cache key, and a second
# clone or a CI job in another folder would compile everything again. Ours include each source by
# its path below the repository (on every target's include path), which ccache's base directory
# makes the same in every folder. The batches are made once every target has its sources and their
# per-file settings (at the end of the top-level CMakeLists.txt): a source with settings of its own
# (definitions, options, no precompiled header) is compiled alone, and so is one that a target
# without batches compiles too (the plug-in's entry).
function(t2_unity target)
  if(T2_UNITY_BUILD)
    set_property(GLOBAL APPEND PROPERTY T2_UNITY_TARGETS ${target})
    # A test's class (outside the file's anonymous namespace) derives from its fixture (inside
    # it); GCC warns of that only in an included file, and in a batch every file is included.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

set(T2_UNITY_BATCH_SIZE 8)

# t2_write_unity_batch(<target> <index> <sources below the repository...>)
function(t2_write_unity_batch target index)
  set(content "// Made by cmake/Subsystem.cmake: the target's sources, compiled as one.\n")
  foreach(source IN LISTS ARGN)
    string(APPEND content "#include \"${source}\"\n")
  endforeach()
  set(batch "${PROJECT_BINARY_DIR}/unity/${target}/batch_${index}.cpp")
  file(GENERATE OUTPUT "${batch}" CONTENT "${content}")
  set_property(GLOBAL APPEND PROPERTY T2_UNITY_BATCH_FILES "${batch}")
endfunction()

function(t2_write_unity_batches)
  get_property(targets GLOBAL PROPERTY T2_UNITY_TARGETS)
  # Sources that targets without batches compile.
  get_property(all_targets DIRECTORY "${PROJECT_SOURCE_DIR}" PROPERTY BUILDSYSTEM_TARGETS)
  set(shared_sources)
  foreach(other IN LISTS all_targets)
    if(NOT other IN_LIST targets)
      get_target_property(type ${other} TYPE)
      if(NOT type STREQUAL "INTERFACE_LIBRARY" AND NOT type STREQUAL "UTILITY")
        get_target_property(other_sources ${other} SOURCES)
        foreach(source IN LISTS other_sources)
          if(source MATCHES "\\.cpp$")
            get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${PROJECT_SOURCE_DIR}")
            list(APPEND shared_sources "${source}")
          endif()
        endforeach()
      endif()
    endif()
  endforeach()
  foreach(target IN LISTS targets)
    get_target_property(sources ${target} SOURCES)
    set(kept)
    set(batch)
    set(index 0)
    foreach(source IN LISTS sources)
      get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${PROJECT_SOURCE_DIR}")
      set(alone TRUE)
      if(path MATCHES "\\.cpp$" AND path MATCHES "^${PROJECT_SOURCE_DIR}/" AND NOT path IN_LIST shared_sources)
        set(alone FALSE)
        foreach(property COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS INCLUDE_DIRECTORIES
                         SKIP_PRECOMPILE_HEADERS SKIP_UNITY_BUILD_INCLUSION OBJECT_DEPENDS)
          get_source_file_property(value "${path}" ${property})
          if(value)
            set(alone TRUE)
          endif()
        endforeach()
      endif()
      if(alone)
        list(APPEND kept "${source}")
        continue()
      endif()
      file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}" "${path}")
      list(APPEND batch "${relative}")
      list(LENGTH batch count)
      if(count EQUAL T2_UNITY_BATCH_SIZE)
        t2_write_unity_batch(${target} ${index} ${batch})
        list(APPEND kept "${PROJECT_BINARY_DIR}/unity/${target}/batch_${index}.cpp")
        math(EXPR index "${index} + 1")
        set(batch)
      endif()
    endforeach()
    if(batch)
      t2_write_unity_batch(${target} ${index} ${batch})
      list(APPEND kept "${PROJECT_BINARY_DIR}/unity/${target}/batch_${index}.cpp")
    endif()
    set_property(TARGET ${target} PROPERTY SOURCES ${kept})
  endforeach()
  get_property(batch_files GLOBAL PROPERTY T2_UNITY_BATCH_FILES)
  if(batch_files)
    set_source_files_properties(${batch_files} PROPERTIES GENERATED ON)
  endif()
endfunction()
if(T2_UNITY_BUILD)
  cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL t2_write_unity_batches)
endif()

function(t2_add_subsystem name)
  cmake_parse_arguments(ARG "ISOLATED_TESTS" "FOLDER" "DEPENDS;LINK;TEST_LINK;JUCE_HEADERS;EXCLUDE" ${ARGN})
  set(folder "${ARG_FOLDER}")
  if(NOT ARG_JUCE_HEADERS)
    set(ARG_JUCE_HEADERS juce_core/juce_core.h)
  endif()
  t2_pch_tier(pch_tier ${ARG_JUCE_HEADERS})

  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    "${PROJECT_SOURCE_DIR}/${folder}/*.cpp"
    "${PROJECT_SOURCE_DIR}/${folder}/*.h")
  list(FILTER sources EXCLUDE REGEX "/\\.")
  foreach(excluded IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "^${PROJECT_SOURCE_DIR}/${folder}/${excluded}/")
  endforeach()
  # The plug-in's entry is compiled into the plug-in target itself.
  list(FILTER sources EXCLUDE REGEX "/PluginEntry\\.cpp$")
  set(cpp_sources ${sources})
  list(FILTER cpp_sources INCLUDE REGEX "\\.cpp$")
  if(cpp_sources)
    add_library(t2_${name} STATIC ${sources})
    target_include_directories(t2_${name} PUBLIC "${PROJECT_SOURCE_DIR}")
    target_link_libraries(t2_${name}
      PUBLIC t2_juce ${ARG_DEPENDS} ${ARG_LINK}
      PRIVATE t2_warnings)
    t2_use_shared_pch(t2_${name} ${pch_tier} library)
    t2_unity(t2_${name})
  else()
    add_library(t2_${name} INTERFACE ${sources})
    target_include_directories(t2_${name} INTERFACE "${PROJECT_SOURCE_DIR}")
    target_link_libraries(t2_${name} INTERFACE t2_juce ${ARG_DEPENDS} ${ARG_LINK})
  endif()
  set_property(GLOBAL APPEND PROPERTY T2_SUBSYSTEM_LIBRARIES t2_${name})

  # <name>_check builds everything the subsystem's tests run, so a build that runs only some
  # labels (the sanitizer builds) need not build the rest; it exists (empty) before the
  # subsystem has tests, so the label lists can name it ahead.
  if(T2_BUILD_TESTS)
    add_custom_target(${name}_check)
  endif()
  if(T2_BUILD_TESTS AND IS_DIRECTORY "${PROJECT_SOURCE_DIR}/tests/${folder}")
    file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS
      "${PROJECT_SOURCE_DIR}/tests/${folder}/*.cpp"
      "${PROJECT_SOURCE_DIR}/tests/${folder}/*.h")
    # Test programs that are not GoogleTest suites (tools driven by a script, for example)
    # live in tests/<folder>/<group>/programs/ and are declared by a CMakeLists.txt there.
    list(FILTER test_sources EXCLUDE REGEX "/programs/")
    foreach(excluded IN LISTS ARG_EXCLUDE)
      list(FILTER test_sources EXCLUDE REGEX "^${PROJECT_SOURCE_DIR}/tests/${folder}/${excluded}/")
    endforeach()
    # ThreadSanitizer checks only the tests that start threads (tests/ThreadFreeTests.cmake).
    if(T2_SANITIZE MATCHES "thread")
      foreach(source IN LISTS T2_THREAD_FREE_TESTS)
        list(REMOVE_ITEM test_sources "${PROJECT_SOURCE_DIR}/${source}")
      endforeach()
    endif()
    set(test_cpp_sources ${test_sources})
    list(FILTER test_cpp_sources INCLUDE REGEX "\\.cpp$")
    if(NOT test_cpp_sources)
      set(test_sources)
    endif()
    if(test_sources)
      add_executable(${name}_tests ${test_sources})
      target_link_libraries(${name}_tests PRIVATE t2_${name} t2_test_support ${ARG_TEST_LINK} t2_warnings)
      t2_use_shared_pch(${name}_tests ${pch_tier} test)
      t2_unity(${name}_tests)
      set_target_properties(${name}_tests PROPERTIES T2_TEST_CODE ON)
      if(T2_TEST_SHARDS GREATER 0 AND NOT ARG_ISOLATED_TESTS)
        # T2_TEST_SHARDS processes run all of the program's tests between them, in the order a
        # whole run takes them (GoogleTest's sharding).
        math(EXPR last_shard "${T2_TEST_SHARDS} - 1")
        foreach(shard RANGE ${last_shard})
          add_test(NAME ${name}_tests.shard${shard}
            COMMAND ${name}_tests --gtest_brief=1
            WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}")
          set_tests_properties(${name}_tests.shard${shard} PROPERTIES
            LABELS ${name}
            ENVIRONMENT "GTEST_TOTAL_SHARDS=${T2_TEST_SHARDS};GTEST_SHARD_INDEX=${shard}")
        endforeach()
      else()
        gtest_discover_tests(${name}_tests
          DISCOVERY_MODE PRE_TEST
          PROPERTIES LABELS ${name}
          WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}")
      endif()
    endif()
    if(test_sources)
      add_dependencies(${name}_check ${name}_tests)
    endif()
    file(GLOB_RECURSE extra_lists CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/${folder}/*/programs/CMakeLists.txt")
    foreach(excluded IN LISTS ARG_EXCLUDE)
      list(FILTER extra_lists EXCLUDE REGEX "^${PROJECT_SOURCE_DIR}/tests/${folder}/${excluded}/")
    endforeach()
    foreach(list_file IN LISTS extra_lists)
      get_filename_component(list_dir "${list_file}" DIRECTORY)
      file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${list_dir}")
      add_subdirectory("${list_dir}" "${CMAKE_BINARY_DIR}/${rel}")
      get_property(program_targets DIRECTORY "${list_dir}" PROPERTY BUILDSYSTEM_TARGETS)
      if(program_targets)
        add_dependencies(${name}_check ${program_targets})
      endif()
    endforeach()
  endif()
endfunction()

# t2_define_in_files_that_use(<target> <MACRO> <value> [HEADERS <header>...])
# Defines MACRO=value only in the target's sources that name MACRO or include a header of the
# target that names it, or one of the headers given (read at configure time), rather than on the
# whole target. The values used this way are absolute build paths: on the target they would change
# the command line, and so the cache key, of every file of the program in each new clone or build
# folder; this way only the few files that use them are compiled again.
function(t2_define_in_files_that_use target macro value)
  cmake_parse_arguments(ARG "" "" "HEADERS" ${ARGN})
  set(pattern "${macro}")
  foreach(header IN LISTS ARG_HEADERS)
    string(REPLACE "." "\\." header "${header}")
    string(APPEND pattern "|${header}")
  endforeach()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  foreach(source IN LISTS sources)
    if(source MATCHES "\\.h$")
      if(NOT IS_ABSOLUTE "${source}")
        set(source "${source_dir}/${source}")
      endif()
      file(STRINGS "${source}" hits REGEX "${macro}")
      if(hits)
        get_filename_component(header "${source}" NAME)
        string(REPLACE "." "\\." header "${header}")
        string(APPEND pattern "|${header}")
      endif()
    endif()
  endforeach()
  set(users)
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.cpp$")
      continue()
    endif()
    if(NOT IS_ABSOLUTE "${source}")
      set(source "${source_dir}/${source}")
    endif()
    file(STRINGS "${source}" hits REGEX "${pattern}")
    if(hits)
      list(APPEND users "${source}")
    endif()
  endforeach()
  if(users)
    set_property(SOURCE ${users} TARGET_DIRECTORY ${target} APPEND PROPERTY
      COMPILE_DEFINITIONS "${macro}=\"${value}\"")
  endif()
endfunction()
