# One library per subsystem folder, and one test executable per subsystem.
#
# t2_add_subsystem(<name> FOLDER <dir> [DEPENDS <targets...>] [LINK <libs...>])
#   - library t2_<name> from every .cpp below <dir> (the folder's groups included);
#   - test executable <name>_tests from every .cpp below tests/<dir>, labelled <name>;
#   - every tests/<dir>/<group>/programs/CMakeLists.txt, for tests that are not GoogleTest suites
#     (add_test there with LABELS <name>);
#   - target <name>_check, which builds all of the subsystem's test programs;
# Sources are globbed, so a new file needs no edit here: re-run CMake (CONFIGURE_DEPENDS does it).

function(t2_add_subsystem name)
  cmake_parse_arguments(ARG "" "FOLDER" "DEPENDS;LINK;TEST_LINK" ${ARGN})
  set(folder "${ARG_FOLDER}")

  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    "${PROJECT_SOURCE_DIR}/${folder}/*.cpp"
    "${PROJECT_SOURCE_DIR}/${folder}/*.h")
  list(FILTER sources EXCLUDE REGEX "/\\.")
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
  else()
    add_library(t2_${name} INTERFACE ${sources})
    target_include_directories(t2_${name} INTERFACE "${PROJECT_SOURCE_DIR}")
    target_link_libraries(t2_${name} INTERFACE t2_juce ${ARG_DEPENDS} ${ARG_LINK})
  endif()
  set_property(GLOBAL APPEND PROPERTY T2_SUBSYSTEM_LIBRARIES t2_${name})

  if(T2_BUILD_TESTS AND IS_DIRECTORY "${PROJECT_SOURCE_DIR}/tests/${folder}")
    file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS
      "${PROJECT_SOURCE_DIR}/tests/${folder}/*.cpp"
      "${PROJECT_SOURCE_DIR}/tests/${folder}/*.h")
    # Test programs that are not GoogleTest suites (tools driven by a script, for example)
    # live in tests/<folder>/<group>/programs/ and are declared by a CMakeLists.txt there.
    list(FILTER test_sources EXCLUDE REGEX "/programs/")
    if(test_sources)
      add_executable(${name}_tests ${test_sources})
      target_link_libraries(${name}_tests PRIVATE t2_${name} t2_test_support ${ARG_TEST_LINK} t2_warnings)
      gtest_discover_tests(${name}_tests
        DISCOVERY_MODE PRE_TEST
        PROPERTIES LABELS ${name}
        WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}")
    endif()
    # <name>_check builds everything the subsystem's tests run, so a build that runs only some
    # labels (the sanitizer builds) need not build the rest.
    add_custom_target(${name}_check)
    if(test_sources)
      add_dependencies(${name}_check ${name}_tests)
    endif()
    file(GLOB_RECURSE extra_lists CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/${folder}/*/programs/CMakeLists.txt")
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
