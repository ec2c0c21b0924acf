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
      add_executable(${target}_tests ${tests})
      target_link_libraries(${target}_tests PRIVATE ${target} GTest::gtest GTest::gtest_main GTest::gmock)
      korvel_add_gtest_shards(${target}_tests)
    endif()
  endif()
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
