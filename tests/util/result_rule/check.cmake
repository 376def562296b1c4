# Builds the two fixture targets in the project's own build, with the flags every file gets:
# the one that drops results must fail, on each dropped call, and the one that keeps them must pass.
foreach(_t dropped kept)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD} --target result_rule_${_t}
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
  set(rc_${_t} ${_rc})
  set(out_${_t} "${_out}")
endforeach()
if(rc_kept)
  message(FATAL_ERROR "the fixture that keeps every result does not build:\n${out_kept}")
endif()
if(NOT rc_dropped)
  message(FATAL_ERROR "a dropped result built without an error")
endif()
foreach(_line 11 12 13)
  if(NOT out_dropped MATCHES "dropped.cpp:${_line}:[0-9]+: error: ignoring returned value")
    message(FATAL_ERROR "the result dropped on line ${_line} is not an error:\n${out_dropped}")
  endif()
endforeach()
