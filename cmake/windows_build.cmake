# The Windows build, from the POSIX one: zapsub.exe and its unit tests are
# cross-built with mingw-w64 in windows/ below this build, and the tests run
# under wine: the cross-built unit tests, and this build's end-to-end tests
# once more, driving zapsub.exe through wine instead of the native zapsub.
include(ExternalProject)

find_program(ZAPSUB_WINE wine REQUIRED)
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

# One wine session for all the tests: made once, ended at the end.
add_test(NAME windows.wine_session_start
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/cmake/wine-session.sh start ${wine_prefix})
add_test(NAME windows.wine_session_stop
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/cmake/wine-session.sh stop ${wine_prefix})
set_tests_properties(windows.wine_session_start PROPERTIES FIXTURES_SETUP wine)
set_tests_properties(windows.wine_session_stop PROPERTIES FIXTURES_CLEANUP wine)

# The cross-built unit tests, each under wine, by the cross build's ctest.
add_test(NAME windows.unit_tests
  COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${windows_dir} --output-on-failure
          --no-tests=error -j 8)
set_tests_properties(windows.unit_tests PROPERTIES
  FIXTURES_REQUIRED wine ENVIRONMENT "${wine_environment}")

# The end-to-end tests against zapsub.exe. The tool's argv[0] is its path as
# wine gives it: the drive Z: is the root.
string(REPLACE "/" "\\" windows_tool_name "Z:${windows_dir}/zapsub.exe")
set(end_to_end_environment ${wine_environment}
  "ZAPSUB_TEST_LAUNCHER=${CMAKE_CURRENT_SOURCE_DIR}/cmake/wine-run.sh"
  "ZAPSUB_TEST_TOOL=${windows_dir}/zapsub.exe"
  "ZAPSUB_TEST_PROGRAM_NAME=${windows_tool_name}")
# One ctest test per suite, so that the suites run side by side.
foreach(suite RunFlow ResultFile Repair ConfirmationScreen Windows)
  add_test(NAME windows.${suite} COMMAND zapsub_tests --gtest_filter=${suite}.*)
  set_tests_properties(windows.${suite} PROPERTIES
    FIXTURES_REQUIRED wine
    ENVIRONMENT "${end_to_end_environment}"
    TIMEOUT 600)
endforeach()
