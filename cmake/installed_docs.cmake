# The documents installed beside the tool on POSIX systems, made in the
# build tree when it is configured, in the forms Debian's tools read.

# Writes OUTPUT, the licence in Debian's machine-readable copyright format:
# the notice of LICENSE's "Copyright (c)" line, then the rest of its text.
function(write_debian_copyright license output)
  file(READ "${license}" text)
  if(NOT text MATCHES "\nCopyright \\(c\\) ([^\n]*)\n\n(.*)$")
    message(FATAL_ERROR "${license} has no \"Copyright (c)\" line followed by the licence")
  endif()
  set(notice "${CMAKE_MATCH_1}")
  string(STRIP "${CMAKE_MATCH_2}" terms)
  # Each line of the licence is indented by one space; an empty one is " .".
  string(REPLACE "\n" "\n " terms " ${terms}")
  string(REPLACE "\n \n" "\n .\n" terms "${terms}")
  file(WRITE "${output}"
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
    "Upstream-Name: ${PROJECT_NAME}\n"
    "\n"
    "Files: *\n"
    "Copyright: ${notice}\n"
    "License: Expat\n"
    "${terms}\n")
endfunction()

set(installed_docs ${CMAKE_CURRENT_BINARY_DIR}/docs)
write_debian_copyright(${CMAKE_CURRENT_SOURCE_DIR}/LICENSE ${installed_docs}/copyright)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
