# The Windows build, from the POSIX one: zapsub.exe and its unit tests are
# cross-built with mingw-w64 in windows/ below this build, and the tests run
# under wine: the cross-built unit tests, and this build's end-to-end tests
# once more, driving zapsub.exe through wine instead of the native zapsub.
include(ExternalProject)

set(windows_dir ${CMAKE_CURRENT_BINARY_DIR}/windows)
set(wine_prefix ${CMAKE_CURRENT_BINARY_DIR}/wine-prefix)

ExternalProject_Add(zapsub_windows
  SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}
  BINARY_DIR ${windows_dir}
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${CMAKE_CURRENT_SOURCE_DIR}/cmake/mingw-w64-x86_64.cmake
    -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
    -DCMAKE_COMPILE_WARNING_AS_ERROR=${CMAKE_COMPILE_WARNING_AS_ERROR}
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  USES_TERMINAL_BUILD ON)
add_dependencies(zapsub_tests zapsub_windows)

# The zip for Windows users, made by the cross build's own cpack.
add_custom_target(windows_package
  COMMAND ${CMAKE_CPACK_COMMAND} --config ${windows_dir}/CPackConfig.cmake -B ${CMAKE_CURRENT_BINARY_DIR}
  DEPENDS zapsub_windows
  WORKING_DIRECTORY ${windows_dir})

set(wine_environment "WINEPREFIX=${wine_prefix}" "WINEDEBUG=-all" "LANG=C.UTF-8")
set(wine_session ${CMAKE_CURRENT_SOURCE_DIR}/cmake/wine-session.sh)

# One wine session for all the tests: made once, ended at the end.
add_test(NAME windows.wine_session_start COMMAND ${wine_session} start ${wine_prefix})
add_test(NAME windows.wine_session_stop COMMAND ${wine_session} stop ${wine_prefix})
set_tests_properties(windows.wine_session_start PROPERTIES FIXTURES_SETUP wine)
set_tests_properties(windows.wine_session_stop PROPERTIES FIXTURES_CLEANUP wine)

# The Windows user's page that the zip takes, read as its user would.
add_test(NAME windows.user_page
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/cmake/check_page.sh windows ${windows_dir}/ZAPSUB.TXT)

# Adds, when ctest reads the tests, one test for each that PROGRAM lists
# (cmake/listed_tests.cmake), named PREFIX and its GoogleTest name. The
# listing is taken from the program as built, so that no test is left out.
function(add_listed_tests name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "PROGRAM;PREFIX;ONLY_UNDER"
                        "LIST_COMMAND;TEST_COMMAND;ENVIRONMENT")
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT "\
set(cmake [==[${CMAKE_COMMAND}]==])
set(listed_by [==[${include_file}]==])
set(program [==[${arg_PROGRAM}]==])
set(listing [==[${CMAKE_CURRENT_BINARY_DIR}/${name}]==])
set(name_prefix [==[${arg_PREFIX}]==])
set(only_under [==[${arg_ONLY_UNDER}]==])
set(list_command [==[${arg_LIST_COMMAND}]==])
set(test_command [==[${arg_TEST_COMMAND}]==])
set(environment [==[${arg_ENVIRONMENT}]==])
set(fixture wine)
set(timeout 600)
include([==[${CMAKE_CURRENT_SOURCE_DIR}/cmake/listed_tests.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# The cross-built unit tests, each under wine. Their listing, taken before
# the tests' session starts, has a session of its own.
add_listed_tests(windows_unit_tests
  PROGRAM ${windows_dir}/zapsub_tests.exe
  PREFIX windows.unit.
  LIST_COMMAND ${wine_session} alone ${wine_prefix}
  TEST_COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/cmake/wine-run.sh
  ENVIRONMENT ${wine_environment})

# The end-to-end tests (those in tests/) against zapsub.exe. The tool's
# argv[0] is its path as wine gives it: the drive Z: is the root.
string(REPLACE "/" "\\" windows_tool_name "Z:${windows_dir}/zapsub.exe")
add_listed_tests(windows_tool_tests
  PROGRAM $<TARGET_FILE:zapsub_tests>
  PREFIX windows.tool.
  ONLY_UNDER ${CMAKE_CURRENT_SOURCE_DIR}/tests
  ENVIRONMENT ${wine_environment}
    "ZAPSUB_TEST_LAUNCHER=${CMAKE_CURRENT_SOURCE_DIR}/cmake/wine-run.sh"
    "ZAPSUB_TEST_TOOL=${windows_dir}/zapsub.exe"
    "ZAPSUB_TEST_PROGRAM_NAME=${windows_tool_name}")

# The Windows rows of the benchmark: zapsub.exe against the least durable
# repair (bench/minimal_repair_windows.c), both under wine in a session and
# a prefix of their own, timed and measured by the launcher. Both are timed
# stripped, as the zip holds zapsub.exe (CPACK_STRIP_FILES): wine reads a
# program's debug sections into memory at every start, which users of the
# zip never pay for.
find_program(ZAPSUB_MINGW_STRIP x86_64-w64-mingw32-strip REQUIRED)
set(bench_prefix ${CMAKE_CURRENT_BINARY_DIR}/wine-bench-prefix)
set(bench_programs ${CMAKE_CURRENT_BINARY_DIR}/windows-bench-programs)
add_custom_target(run_windows_bench
  COMMAND ${CMAKE_COMMAND} -E make_directory ${bench_programs}
  COMMAND ${ZAPSUB_MINGW_STRIP} -o ${bench_programs}/zapsub.exe ${windows_dir}/zapsub.exe
  COMMAND ${ZAPSUB_MINGW_STRIP} -o ${bench_programs}/minimal_repair_windows.exe
          ${windows_dir}/minimal_repair_windows.exe
  COMMAND ${CMAKE_COMMAND} -E env "WINEPREFIX=${bench_prefix}" WINEDEBUG=-all LANG=C.UTF-8
          ${wine_session} with ${bench_prefix}
          $<TARGET_FILE:zapsub_bench> --windows ${CMAKE_CURRENT_SOURCE_DIR}/cmake/wine-run.sh
          ${bench_programs}/zapsub.exe ${bench_programs}/minimal_repair_windows.exe
          $<TARGET_FILE:launch> ${CMAKE_CURRENT_BINARY_DIR}/windows-bench-run
  DEPENDS zapsub_windows zapsub_bench launch
  USES_TERMINAL)
