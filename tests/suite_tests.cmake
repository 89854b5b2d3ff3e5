# Registers one ctest entry per test suite of a test executable (run after each link):
# the entry runs the suite's tests with --fork-suite, together in a child of one process
# (each in a child of its own when that fails), or with --fork-each-test, each in a child of
# its own, for the suites named in ISOLATED_SUITES.
# Inputs: TEST_EXECUTABLE, TEST_WORKING_DIR, CTEST_FILE, COST_PER_TEST, ISOLATED_SUITES
# (comma-separated), API_ANSWERS_DIR (where the suites record the answers they receive; the
# suite APIConformance checks them after every other).
execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${TEST_WORKING_DIR}"
  TIMEOUT 60
  OUTPUT_VARIABLE listing
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "listing the tests of ${TEST_EXECUTABLE} failed (${rc}):\n${listing}")
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(count_${suite} 0)
  elseif(line MATCHES "^  [^ ]" AND suite)
    math(EXPR count_${suite} "${count_${suite}} + 1")
  endif()
endforeach()

string(REPLACE "," ";" isolated "${ISOLATED_SUITES}")
set(out "")
foreach(suite IN LISTS suites)
  set(mode --fork-suite)
  list(FIND isolated "${suite}" at)
  if(NOT at EQUAL -1)
    set(mode --fork-each-test)
  endif()
  math(EXPR cost "${count_${suite}} * ${COST_PER_TEST}")
  # A suite may take as long as its tests took as processes of their own.
  math(EXPR limit "${count_${suite}} * 300 + 60")
  set(fixture "")
  if(API_ANSWERS_DIR)
    set(fixture " FIXTURES_REQUIRED APIAnswers ENVIRONMENT [==[HOSTDECK_API_ANSWERS=${API_ANSWERS_DIR}]==]")
    if(suite STREQUAL "APIConformance")
      set(fixture " FIXTURES_CLEANUP APIAnswers ENVIRONMENT [==[HOSTDECK_API_ANSWERS=${API_ANSWERS_DIR}]==]")
    endif()
  endif()
  string(APPEND out
    "add_test([=[${suite}]=] [==[${TEST_EXECUTABLE}]==] ${mode} [==[--gtest_filter=${suite}.*]==] --gtest_also_run_disabled_tests)\n"
    "set_tests_properties([=[${suite}]=] PROPERTIES WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==]"
    " SKIP_REGULAR_EXPRESSION [==[test runner: every test skipped]==] TIMEOUT ${limit} COST ${cost}"
    "${fixture})\n")
endforeach()
file(WRITE "${CTEST_FILE}" "${out}")
