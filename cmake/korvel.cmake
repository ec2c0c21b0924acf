# korvel_unity_sources(<out-var> <target> [RENAME_MAIN] [TESTS] <sources...>)
# With KORVEL_UNITY on, compiles the sources of one target together, up to
# KORVEL_UNITY_BATCH per compilation: most of a compilation is spent on the
# same standard and project templates, so a batch costs little more than its
# largest file. Files that define the same file-local name are kept in
# different batches (cmake/unity_batches.awk); a clash it misses shows as a
# compile error: re-run cmake after renaming, or give the file the source
# property SKIP_UNITY_BUILD_INCLUSION before korvel_component to compile it
# alone. The batch files include the sources by their path below the project
# root (found through its include directory), so that nothing compiled names
# the checkout's own folder and another checkout hits the compiler cache.
#
# RENAME_MAIN: each source's main() is renamed after its file (several
# programs linked as one). TESTS: the sources are one test program's, from
# several directories; those that change the file scope (using-directives,
# unnamed namespaces outside any namespace) share a batch with others of their
# own directory only.
function(korvel_unity_sources out target)
  cmake_parse_arguments(ARG "RENAME_MAIN;TESTS" "" "" ${ARGN})
  set(sources ${ARG_UNPARSED_ARGUMENTS})
  if(NOT KORVEL_UNITY)
    if(ARG_RENAME_MAIN)
      foreach(source IN LISTS sources)
        get_filename_component(stem ${source} NAME_WE)
        set_property(SOURCE ${source} APPEND PROPERTY COMPILE_DEFINITIONS main=korvel_main_${stem})
      endforeach()
    endif()
    set(${out} ${sources} PARENT_SCOPE)
    return()
  endif()
  set(result)
  set(batched)
  foreach(source IN LISTS sources)
    get_source_file_property(alone ${source} SKIP_UNITY_BUILD_INCLUSION)
    get_filename_component(source ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${source}" NORMALIZE inside)
    if(alone OR NOT inside OR NOT source MATCHES "\\.cpp$")
      if(ARG_RENAME_MAIN)
        get_filename_component(stem ${source} NAME_WE)
        set_property(SOURCE ${source} APPEND PROPERTY COMPILE_DEFINITIONS main=korvel_main_${stem})
      endif()
      list(APPEND result ${source})
    else()
      file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${source})
      list(APPEND batched ${relative})
    endif()
  endforeach()
  if(batched)
    set(tests 0)
    if(ARG_TESTS)
      set(tests 1)
    endif()
    execute_process(COMMAND ${KORVEL_AWK} -v batch=${KORVEL_UNITY_BATCH} -v tests=${tests} -f ${PROJECT_SOURCE_DIR}/cmake/unity_batches.awk
                            ${batched}
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE assignment RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "cmake/unity_batches.awk failed for ${target}")
    endif()
    string(REPLACE "\n" ";" assignment "${assignment}")
    set(names)
    foreach(line IN LISTS assignment)
      if(NOT line MATCHES "^([^ ]+) ([0-9]+) ([^ ]+)$")
        continue()
      endif()
      string(MAKE_C_IDENTIFIER "${CMAKE_MATCH_1}_${CMAKE_MATCH_2}" name)
      if(NOT name IN_LIST names)
        list(APPEND names ${name})
        set(content_${name} "// Sources compiled as one (korvel_unity_sources in cmake/korvel.cmake).\n")
        if(ARG_RENAME_MAIN)
          # Headers that name "main" are read before it is renamed.
          string(APPEND content_${name} "#include <benchmark/benchmark.h>\n")
        endif()
      endif()
      if(ARG_RENAME_MAIN)
        get_filename_component(stem ${CMAKE_MATCH_3} NAME_WE)
        string(APPEND content_${name} "#define main korvel_main_${stem}\n#include \"${CMAKE_MATCH_3}\"\n#undef main\n")
      else()
        string(APPEND content_${name} "#include \"${CMAKE_MATCH_3}\"\n")
      endif()
    endforeach()
    foreach(name IN LISTS names)
      set(file ${CMAKE_CURRENT_BINARY_DIR}/unity/${target}/${name}.cpp)
      # Rewritten only when it changes, so that an unchanged batch is not rebuilt.
      file(CONFIGURE OUTPUT ${file} CONTENT "${content_${name}}")
      list(APPEND result ${file})
    endforeach()
  endif()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# korvel_component(<target> DEPS <libs...>)
# Builds every .cpp below the current directory (outside tests/, main.cpp aside) into one
# library and every tests/*.cpp below it into one GoogleTest binary.
# Sources are globbed so that stages can be added without touching build files.
function(korvel_component target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/tests/")
  # A program's main.cpp is built into its executable, not the library.
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  if(sources)
    korvel_unity_sources(sources ${target} ${sources})
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()

  if(KORVEL_TESTS)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/tests/*.cpp
         ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    list(REMOVE_DUPLICATES tests)
    if(tests)
      korvel_unity_sources(tests ${target}_tests TESTS ${tests})
      add_executable(${target}_tests ${tests})
      target_link_libraries(${target}_tests PRIVATE ${target} GTest::gtest GTest::gtest_main GTest::gmock)
      korvel_test_options(${target}_tests)
      korvel_add_gtest_shards(${target}_tests)
    endif()
  endif()
endfunction()

# korvel_test_options(<test target>)
# The compile options of a test program's own sources.
function(korvel_test_options target)
  # Optimised, g++ 12 reports freed or empty memory inside the standard
  # containers that test bodies build and drop inline; both are known
  # false positives of that release.
  target_compile_options(${target} PRIVATE
                         $<${korvel_optimised}:-Wno-use-after-free -Wno-stringop-overread -Wno-stringop-overflow>
                         $<${korvel_sanitized_debug}:-O0>)
endfunction()

# korvel_add_gtest_shards(<test target>)
# Registers the binary's GoogleTest cases with CTest when the tests run, as
# shards named <target>.shard-<i>-of-<n> (see cmake/gtest_shards.cmake).
function(korvel_add_gtest_shards target)
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_shards.cmake")
  file(GENERATE OUTPUT "${script}" CONTENT
       "include(\"${PROJECT_SOURCE_DIR}/cmake/gtest_shards.cmake\")\nkorvel_register_shards(\"${target}\" \"$<TARGET_FILE:${target}>\" \"${CMAKE_CURRENT_BINARY_DIR}\")\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()
