# Run by CTest before the tests (see korvel_add_gtest_suites): registers one
# test per GoogleTest suite of a binary. One process per suite instead of one
# per test keeps the sanitizer start-up cost from dominating the test run.
function(korvel_register_suites prefix binary workdir)
  if(NOT EXISTS "${binary}")
    add_test("${prefix}.NOT_BUILT" "${binary}")
    return()
  endif()
  execute_process(COMMAND "${binary}" --gtest_list_tests
                  WORKING_DIRECTORY "${workdir}"
                  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    # Listing failed: keep a test that fails and shows why.
    add_test("${prefix}.LIST_FAILED" "${binary}" --gtest_list_tests)
    return()
  endif()
  string(REPLACE ";" "" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line IN LISTS lines)
    # Suite lines start in column one and end the suite name with a dot.
    if(line MATCHES "^([^ #][^ ]*)\\.")
      set(suite "${CMAKE_MATCH_1}")
      add_test("${prefix}.${suite}" "${binary}" "--gtest_filter=${suite}.*")
      set_tests_properties("${prefix}.${suite}" PROPERTIES
                           WORKING_DIRECTORY "${workdir}"
                           ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1")
    endif()
  endforeach()
endfunction()
