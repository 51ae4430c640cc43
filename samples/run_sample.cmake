# Runs zapsub on a scratch copy of the bundled sample, the way an editor's
# macro would, and shows what happened. The sample itself never changes.
#   cmake -DZAPSUB=... -DSAMPLE=... -DSCRATCH=... -P run_sample.cmake

# Sets <size>, <marks> (count of 0x1A bytes) and <first_mark> (offset of the
# first one, where an editor stops reading) for a file.
function(inspect path size marks first_mark)
  file(READ "${path}" hex HEX)
  string(REGEX MATCHALL ".." bytes "${hex}")
  list(LENGTH bytes byte_count)
  list(FIND bytes "1a" first)
  set(eof_marks ${bytes})
  list(FILTER eof_marks INCLUDE REGEX "^1a$")
  list(LENGTH eof_marks mark_count)
  set(${size} ${byte_count} PARENT_SCOPE)
  set(${marks} ${mark_count} PARENT_SCOPE)
  set(${first_mark} ${first} PARENT_SCOPE)
endfunction()

# The result file with its bracket bytes shown as the editor's « » │ and the
# other bytes that are not plain text as [XX].
function(render path out)
  file(READ "${path}" hex HEX)
  string(REGEX MATCHALL ".." bytes "${hex}")
  set(text "")
  foreach(byte IN LISTS bytes)
    math(EXPR code "0x${byte}")
    if(byte STREQUAL "ae")
      string(APPEND text "«")
    elseif(byte STREQUAL "af")
      string(APPEND text "»")
    elseif(byte STREQUAL "b3")
      string(APPEND text "│")
    elseif(code GREATER_EQUAL 32 AND code LESS 127)
      string(ASCII ${code} character)
      string(APPEND text "${character}")
    else()
      string(TOUPPER "${byte}" upper)
      string(APPEND text "[${upper}]")
    endif()
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

get_filename_component(name "${SAMPLE}" NAME)
file(REMOVE_RECURSE "${SCRATCH}")
file(MAKE_DIRECTORY "${SCRATCH}")
file(COPY "${SAMPLE}" DESTINATION "${SCRATCH}")

inspect("${SCRATCH}/${name}" size marks shown)
message("In ${SCRATCH}:")
message("  before: ${name} holds ${size} bytes, ${marks} of them 0x1A; an editor shows only the first ${shown}")

execute_process(COMMAND "${ZAPSUB}" "${name}" "${shown}"
                WORKING_DIRECTORY "${SCRATCH}"
                INPUT_FILE /dev/null
                RESULT_VARIABLE status
                OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
message("  ran:    zapsub ${name} ${shown}  ->  exit status ${status}${out}${err}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "zapsub failed on the sample")
endif()

inspect("${SCRATCH}/${name}" size marks shown)
file(GLOB left RELATIVE "${SCRATCH}" "${SCRATCH}/*")
list(JOIN left ", " left)
message("  after:  ${name} holds ${size} bytes, ${marks} of them 0x1A; the folder holds ${left}")
render("${SCRATCH}/!ZAPSUB.TMP" report)
message("  result file for the editor:\n    ${report}")
