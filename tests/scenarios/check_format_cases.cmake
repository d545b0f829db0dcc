# Runs every format case (format/NAME.scn) through one reading of it and compares what that
# prints with the case's dump (format/NAME.dump): the reader's own dump, and the Python side's
# reading of the reader's JSON, so that nothing is lost between them.
#   cmake -DREADER="command;args" -DCASES=dir [-DWORKDIR=dir] -P check_format_cases.cmake
# The reader is given the case file as its last argument.
file(GLOB cases "${CASES}/*.scn")
if(NOT cases)
  message(FATAL_ERROR "no format cases in ${CASES}")
endif()
if(NOT WORKDIR)
  set(WORKDIR "${CASES}")
endif()
list(LENGTH cases total)
set(failed 0)
foreach(case IN LISTS cases)
  string(REGEX REPLACE "\\.scn$" ".dump" dump "${case}")
  get_filename_component(name "${case}" NAME_WE)
  if(NOT EXISTS "${dump}")
    message(SEND_ERROR "${name}: no ${name}.dump beside it")
    math(EXPR failed "${failed} + 1")
    continue()
  endif()
  execute_process(COMMAND ${READER} "${case}" WORKING_DIRECTORY "${WORKDIR}"
                  OUTPUT_VARIABLE got ERROR_VARIABLE why RESULT_VARIABLE rc)
  file(READ "${dump}" want)
  if(NOT rc EQUAL 0 OR NOT got STREQUAL want)
    message(SEND_ERROR "${name}: the reader printed (exit ${rc})\n${got}${why}\nwhere ${name}.dump has\n${want}")
    math(EXPR failed "${failed} + 1")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "${failed} of ${total} format cases read otherwise than their dump")
endif()
message(STATUS "${total} format cases read as their dumps say")
