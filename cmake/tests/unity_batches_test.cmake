# Checks which sources cmake/unity_batches.awk lets share a compilation.
#   cmake -DAWK=<awk> -DSCRIPT=<unity_batches.awk> -DWORK=<scratch directory> -P unity_batches_test.cmake
# Each case writes a few sources of one test program, in several directories,
# and states which pairs must share a batch and which must not.

# Runs the script over the case's sources; sets batch_<source> to the
# source's batch and position_<source> to its place in the output.
macro(assign name)
  file(GLOB_RECURSE sources RELATIVE ${WORK}/${name} ${WORK}/${name}/*.cpp)
  list(SORT sources)
  execute_process(COMMAND ${AWK} -v batch=16 -v tests=1 -f ${SCRIPT} ${sources}
                  WORKING_DIRECTORY ${WORK}/${name} OUTPUT_VARIABLE output RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${name}: the script failed")
  endif()
  string(REPLACE "\n" ";" lines "${output}")
  set(position 0)
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ ]+ [0-9]+) (.+)$")
      set(batch_${CMAKE_MATCH_2} "${CMAKE_MATCH_1}")
      set(position_${CMAKE_MATCH_2} ${position})
      math(EXPR position "${position} + 1")
    endif()
  endforeach()
endmacro()

function(expect name relation a b)
  if(relation STREQUAL "together" AND NOT "${batch_${a}}" STREQUAL "${batch_${b}}")
    message(SEND_ERROR "${name}: ${a} and ${b} should share a batch")
  elseif(relation STREQUAL "apart" AND "${batch_${a}}" STREQUAL "${batch_${b}}")
    message(SEND_ERROR "${name}: ${a} and ${b} should not share a batch")
  elseif(relation STREQUAL "before" AND NOT position_${a} LESS position_${b})
    message(SEND_ERROR "${name}: ${a} should come before ${b}")
  endif()
endfunction()

function(source name path content)
  file(WRITE ${WORK}/${name}/${path} "${content}")
endfunction()

file(REMOVE_RECURSE ${WORK})

# A fixture's namespace p::testing (declared in a header it includes) hides
# whatever else a test written inside p::a means by testing, unless that test
# sees the fixture itself.
set(name hidden_namespace)
source(${name} b/tests/values.h "namespace p::testing {\nint value();\n}  // namespace p::testing\n")
source(${name} b/tests/fixture.h "#include \"b/tests/values.h\"\n")
source(${name} a/tests/framework_test.cpp "namespace p::a {\nnamespace {\n\nTEST(A, B) { EXPECT_THAT(1, testing::Eq(1)); }\n\n}  // namespace\n}  // namespace p::a\n")
source(${name} b/tests/fixture_test.cpp "#include \"b/tests/fixture.h\"\n\nnamespace p::b {\nnamespace {\n\nTEST(B, C) { EXPECT_EQ(testing::value(), 1); }\n\n}  // namespace\n}  // namespace p::b\n")
source(${name} b/tests/other_test.cpp "#include \"b/tests/fixture.h\"\n\nnamespace p::b {\nnamespace {\n\nTEST(B, D) { EXPECT_EQ(testing::value(), 2); }\n\n}  // namespace\n}  // namespace p::b\n")
source(${name} c/tests/elsewhere_test.cpp "namespace q::c {\nnamespace {\n\nTEST(C, D) { EXPECT_THAT(1, testing::Eq(1)); }\n\n}  // namespace\n}  // namespace q::c\n")
source(${name} a/tests/call_test.cpp "namespace p::a {\nnamespace {\n\nTEST(A, C) { EXPECT_EQ(testing(), 1); }\n\n}  // namespace\n}  // namespace p::a\n")
assign(${name})
expect(${name} apart a/tests/call_test.cpp b/tests/fixture_test.cpp)
expect(${name} apart a/tests/framework_test.cpp b/tests/fixture_test.cpp)
expect(${name} apart a/tests/framework_test.cpp b/tests/other_test.cpp)
expect(${name} together b/tests/fixture_test.cpp b/tests/other_test.cpp)
expect(${name} together a/tests/framework_test.cpp c/tests/elsewhere_test.cpp)

# File-local names (a using-declaration's too) clash in the same or nested
# namespaces only.
set(name local_names)
source(${name} a/tests/one_test.cpp "namespace p::a {\nnamespace {\n\nint helper() { return 1; }\n\n}  // namespace\n}  // namespace p::a\n")
source(${name} b/tests/sibling_test.cpp "namespace p::b {\nnamespace {\n\nint helper() { return 2; }\n\n}  // namespace\n}  // namespace p::b\n")
source(${name} a/inner/tests/nested_test.cpp "namespace p::a::inner {\nnamespace {\n\nint helper() { return 3; }\n\n}  // namespace\n}  // namespace p::a::inner\n")
source(${name} c/tests/static_test.cpp "static int helper() { return 4; }\n")
source(${name} b/tests/using_test.cpp "namespace p::b {\nnamespace {\n\nusing fixture::helper;\n\n}  // namespace\n}  // namespace p::b\n")
assign(${name})
expect(${name} together a/inner/tests/nested_test.cpp b/tests/sibling_test.cpp)
expect(${name} apart b/tests/sibling_test.cpp b/tests/using_test.cpp)
expect(${name} apart a/tests/one_test.cpp a/inner/tests/nested_test.cpp)
expect(${name} apart c/tests/static_test.cpp b/tests/sibling_test.cpp)

# Namespace aliases may be repeated for the same namespace only.
set(name aliases)
source(${name} a/tests/one_test.cpp "namespace json = support::json;\n")
source(${name} b/tests/same_test.cpp "namespace json = support::json;\n")
source(${name} c/tests/other_test.cpp "namespace json = other::json;\n")
assign(${name})
expect(${name} together a/tests/one_test.cpp b/tests/same_test.cpp)
expect(${name} apart a/tests/one_test.cpp c/tests/other_test.cpp)

# Using-directives at file scope reach every later source of a batch: one
# directory's such sources share a batch, after those without any.
set(name file_scope)
source(${name} a/tests/first_test.cpp "using namespace p::a;\n\nTEST(A, B) {}\n")
source(${name} a/tests/second_test.cpp "namespace {\nusing namespace p::a;\n}  // namespace\n")
source(${name} b/tests/third_test.cpp "using namespace p::b;\n\nTEST(B, C) {}\n")
source(${name} c/tests/plain_test.cpp "namespace p::c {\n\nTEST(C, D) {}\n\n}  // namespace p::c\n")
assign(${name})
expect(${name} together a/tests/first_test.cpp a/tests/second_test.cpp)
expect(${name} apart a/tests/first_test.cpp b/tests/third_test.cpp)
expect(${name} together a/tests/first_test.cpp c/tests/plain_test.cpp)
expect(${name} before c/tests/plain_test.cpp a/tests/first_test.cpp)
