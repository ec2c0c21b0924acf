# Run by CTest before the tests (see korvel_add_gtest_shards): registers a
# binary's GoogleTest cases as a few shards of about kTestsPerShard tests each.
# The sanitizer build pays about a second of start-up per process, so one
# process per test (or per suite) would dominate the run on a small machine.
set(kTestsPerShard 30)
# Freed memory stays with the sanitizer's allocator instead of going back to
# the system every few seconds: the tests build and drop large buffers, and
# faulting them in again cost them about a third of their time in the kernel.
# The checks themselves are unchanged.
set(kSanitizerOptions "detect_leaks=1:allocator_release_to_os_interval_ms=-1")

function(korvel_register_shards prefix binary workdir)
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
  set(count 0)
  foreach(line IN LISTS lines)
    # Test lines are indented below their suite's line.
    if(line MATCHES "^  [^ ]")
      math(EXPR count "${count} + 1")
    endif()
  endforeach()
  if(count EQUAL 0)
    return()
  endif()
  math(EXPR shards "(${count} + ${kTestsPerShard} - 1) / ${kTestsPerShard}")
  math(EXPR last "${shards} - 1")
  foreach(index RANGE ${last})
    set(name "${prefix}.shard-${index}-of-${shards}")
    add_test("${name}" "${binary}")
    set_tests_properties("${name}" PROPERTIES
                         WORKING_DIRECTORY "${workdir}"
                         ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index};ASAN_OPTIONS=${kSanitizerOptions}")
  endforeach()
endfunction()
