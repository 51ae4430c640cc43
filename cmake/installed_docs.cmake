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

# Writes OUTPUT, NEWS.md as a Debian changelog: one entry for each
# "## VERSION (YYYY-MM-DD)" heading, its "- " items as the entry's "  * "
# items, signed by MAINTAINER on that day. The newest entry must be this
# version's, so that no version goes out without its news.
function(write_debian_changelog news maintainer output)
  file(READ "${news}" text)
  set(changelog "")
  set(entry "")
  set(sign_off "")
  set(newest "")
  while(NOT text STREQUAL "")
    string(FIND "${text}" "\n" end)
    if(end EQUAL -1)
      set(line "${text}")
      set(text "")
    else()
      string(SUBSTRING "${text}" 0 ${end} line)
      math(EXPR end "${end} + 1")
      string(SUBSTRING "${text}" ${end} -1 text)
    endif()
    if(line MATCHES "^## ([0-9][0-9.]*) \\(([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])\\)$")
      string(APPEND changelog "${entry}${sign_off}")
      if(newest STREQUAL "")
        set(newest "${CMAKE_MATCH_1}")
      endif()
      set(entry "${PROJECT_NAME} (${CMAKE_MATCH_1}) unstable; urgency=medium\n\n")
      debian_date(${CMAKE_MATCH_2} ${CMAKE_MATCH_3} ${CMAKE_MATCH_4} date)
      set(sign_off "\n -- ${maintainer}  ${date}\n\n")
    elseif(line MATCHES "^- (.*)$" AND NOT entry STREQUAL "")
      string(APPEND entry "  * ${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "^  ([^ ].*)$" AND NOT entry STREQUAL "")
      string(APPEND entry "    ${CMAKE_MATCH_1}\n")
    elseif(NOT line STREQUAL "" AND NOT entry STREQUAL "")
      message(FATAL_ERROR "${news}: not a version heading nor an item: ${line}")
    endif()
  endwhile()
  if(NOT newest STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "${news} has no news of ${PROJECT_VERSION} at its top")
  endif()
  string(APPEND changelog "${entry}${sign_off}")
  string(STRIP "${changelog}" changelog)
  file(WRITE "${output}" "${changelog}\n")
endfunction()

# Sets OUT to midnight UTC of that day as a Debian changelog gives it
# ("Wed, 23 Dec 2026 00:00:00 +0000"), by way of the seconds since 1970.
function(debian_date year month day out)
  # Days since 1970-01-01, with the year taken to start in March. The "1"
  # and the 100 read "09" as nine.
  math(EXPR month "1${month} - 100")
  math(EXPR day "1${day} - 100")
  set(y ${year})
  if(month LESS_EQUAL 2)
    math(EXPR y "${year} - 1")
  endif()
  math(EXPR era "${y} / 400")
  math(EXPR year_of_era "${y} - ${era} * 400")
  math(EXPR day_of_year "(153 * ((${month} + 9) % 12) + 2) / 5 + ${day} - 1")
  math(EXPR day_of_era "${year_of_era} * 365 + ${year_of_era} / 4 - ${year_of_era} / 100 + ${day_of_year}")
  math(EXPR seconds "(${era} * 146097 + ${day_of_era} - 719468) * 86400")
  set(saved "$ENV{SOURCE_DATE_EPOCH}")
  set(ENV{SOURCE_DATE_EPOCH} ${seconds})
  string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  if(saved STREQUAL "")
    unset(ENV{SOURCE_DATE_EPOCH})
  else()
    set(ENV{SOURCE_DATE_EPOCH} "${saved}")
  endif()
  set(${out} "${date}" PARENT_SCOPE)
endfunction()

# Writes FILE.gz beside FILE as Debian wants it: gzip -9, and no name or
# time in its header, so that the same text gives the same bytes.
function(gzip_beside file)
  execute_process(COMMAND gzip -9n -c "${file}" OUTPUT_FILE "${file}.gz"
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "gzip could not compress ${file}")
  endif()
endfunction()

set(installed_docs ${CMAKE_CURRENT_BINARY_DIR}/docs)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/NEWS.md)
write_debian_copyright(${CMAKE_CURRENT_SOURCE_DIR}/LICENSE ${installed_docs}/copyright)
write_debian_changelog(${CMAKE_CURRENT_SOURCE_DIR}/NEWS.md "${CPACK_PACKAGE_CONTACT}"
                       ${installed_docs}/changelog)
gzip_beside(${installed_docs}/changelog)
# The manual page carries the version, and the Linux blocks of the page
# without the Windows ones.
include(${CMAKE_CURRENT_SOURCE_DIR}/cmake/platform_page.cmake)
write_platform_page(${CMAKE_CURRENT_SOURCE_DIR}/docs/zapsub.1.in ${installed_docs}/zapsub.1 linux)
gzip_beside(${installed_docs}/zapsub.1)
