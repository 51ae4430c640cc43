# Read by ctest when it reads the tests, through a file that
# add_listed_tests (windows_build.cmake) writes and names in listed_by: adds
# one ctest test for each test that a GoogleTest program lists, so that a
# new test or suite is never left out. The listing is made again only when
# the program or that file is newer than it.
#   program       the test program
#   listing       where the listing is kept (without an ending)
#   name_prefix   put before each test's name
#   only_under    when set, only the tests defined in files below this folder
#   list_command  runs the program for its listing (empty: run as it is)
#   test_command  runs the program for each test (empty: run as it is)
#   environment   NAME=VALUE entries for the listing and each test
#   fixture       the fixture each test requires
#   timeout       each test's time limit, in seconds
#   cmake         the cmake program

if(NOT EXISTS "${program}")
  add_test("${name_prefix}NOT_BUILT" "${name_prefix}NOT_BUILT")
  return()
endif()

set(tests_file "${listing}_tests.cmake")
if(NOT EXISTS "${tests_file}" OR
   NOT "${tests_file}" IS_NEWER_THAN "${program}" OR
   NOT "${tests_file}" IS_NEWER_THAN "${listed_by}")
  # The listing is written to a file, never read from a pipe: a program
  # under wine leaves wine's own processes behind, holding its output open.
  get_filename_component(listing_dir "${listing}" DIRECTORY)
  get_filename_component(listing_name "${listing}" NAME)
  file(REMOVE "${listing}.json")
  execute_process(
    COMMAND "${cmake}" -E env ${environment}
            ${list_command} "${program}" --gtest_list_tests
            "--gtest_output=json:${listing_name}.json"
    WORKING_DIRECTORY "${listing_dir}"
    OUTPUT_FILE "${listing}.log"
    ERROR_FILE "${listing}.log"
    RESULT_VARIABLE result
    TIMEOUT 300)
  if(NOT result EQUAL 0 OR NOT EXISTS "${listing}.json")
    file(READ "${listing}.log" log)
    message(FATAL_ERROR "${program} listed no tests (${result}):\n${log}")
  endif()

  set(command "")
  foreach(part IN LISTS test_command)
    string(APPEND command "[==[${part}]==] ")
  endforeach()
  file(READ "${listing}.json" json)
  set(script "")
  string(JSON suite_count LENGTH "${json}" testsuites)
  if(suite_count EQUAL 0)
    message(FATAL_ERROR "${program} lists no tests")
  endif()
  math(EXPR last_suite "${suite_count} - 1")
  foreach(s RANGE ${last_suite})
    string(JSON suite_json GET "${json}" testsuites ${s})
    string(JSON suite GET "${suite_json}" name)
    string(JSON test_count LENGTH "${suite_json}" testsuite)
    math(EXPR last_test "${test_count} - 1")
    foreach(t RANGE ${last_test})
      string(JSON test GET "${suite_json}" testsuite ${t} name)
      string(JSON file GET "${suite_json}" testsuite ${t} file)
      string(FIND "${file}" "${only_under}/" at)
      if(only_under AND NOT at EQUAL 0)
        continue()
      endif()
      set(name "[==[${name_prefix}${suite}.${test}]==]")
      string(APPEND script
        "add_test(${name} ${command}[==[${program}]==] "
        "[==[--gtest_filter=${suite}.${test}]==])\n"
        "set_tests_properties(${name} PROPERTIES\n"
        "  ENVIRONMENT [==[${environment}]==]\n"
        "  FIXTURES_REQUIRED ${fixture} TIMEOUT ${timeout}\n"
        "  SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==])\n")
      if(suite MATCHES "^DISABLED_" OR test MATCHES "^DISABLED_")
        string(APPEND script "set_tests_properties(${name} PROPERTIES DISABLED TRUE)\n")
      endif()
    endforeach()
  endforeach()
  if(script STREQUAL "")
    message(FATAL_ERROR "${program} listed no tests below ${only_under}")
  endif()
  file(WRITE "${tests_file}" "${script}")
endif()
include("${tests_file}")
