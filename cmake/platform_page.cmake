# The manual page for one platform, made from docs/zapsub.1.in: the page
# carries blocks for one platform only between the roff comments
#   .\" {linux      and   .\" }linux
#   .\" {windows    and   .\" }windows
# each on a line of its own. The page for PLATFORM keeps its own blocks
# (without their marks) and drops the other's; text outside any block is
# for both. Blocks do not nest. The version goes in as configure_file puts
# it in.

# Sets OUT to TEXT without the blocks marked for the platform NAME, or with
# their marks alone taken out where KEEP is true.
function(zapsub_page_blocks text name keep out)
  # Each mark is a line of its own. TEXT always begins a line, and is
  # searched with a line end put before it, so that a mark on its first
  # line is found too.
  set(open "\n.\\\" {${name}\n")
  set(close "\n.\\\" }${name}\n")
  string(LENGTH "${open}" open_length)
  string(LENGTH "${close}" close_length)
  set(kept "")
  string(FIND "\n${text}" "${open}" start)
  while(NOT start EQUAL -1)
    # The text before the mark, and what follows the mark's line.
    string(SUBSTRING "${text}" 0 ${start} before)
    math(EXPR inside "${start} + ${open_length} - 1")
    string(SUBSTRING "${text}" ${inside} -1 rest)
    string(FIND "\n${rest}" "${close}" end)
    if(end EQUAL -1)
      message(FATAL_ERROR "docs/zapsub.1.in: a block for ${name} is never closed")
    endif()
    string(SUBSTRING "${rest}" 0 ${end} block)
    if("\n${block}" MATCHES "\n\\.\\\\\" [{}](linux|windows)\n")
      message(FATAL_ERROR "docs/zapsub.1.in: a block for ${name} holds another block's mark")
    endif()
    math(EXPR after "${end} + ${close_length} - 1")
    string(SUBSTRING "${rest}" ${after} -1 text)
    if(keep)
      string(APPEND kept "${before}${block}")
    else()
      string(APPEND kept "${before}")
    endif()
    string(FIND "\n${text}" "${open}" start)
  endwhile()
  string(APPEND kept "${text}")
  string(FIND "\n${kept}" "${close}" stray)
  if(NOT stray EQUAL -1)
    message(FATAL_ERROR "docs/zapsub.1.in: a block for ${name} is closed but never opened")
  endif()
  set(${out} "${kept}" PARENT_SCOPE)
endfunction()

# Writes OUTPUT, the page for PLATFORM (linux or windows) made from INPUT.
# The file is rewritten only where its text changes.
function(write_platform_page input output platform)
  file(READ "${input}" text)
  string(CONFIGURE "${text}" text @ONLY)
  foreach(name linux windows)
    if(name STREQUAL platform)
      zapsub_page_blocks("${text}" ${name} TRUE text)
    else()
      zapsub_page_blocks("${text}" ${name} FALSE text)
    endif()
  endforeach()
  file(WRITE "${output}.part" "${text}")
  configure_file("${output}.part" "${output}" COPYONLY)
  file(REMOVE "${output}.part")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${input}")
endfunction()
