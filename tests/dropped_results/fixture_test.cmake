# Runs the dropped-result check over fixture/ and expects exactly these findings, and a failure.
#   cmake -DCHECK=<check_dropped_results.cmake> -DFIXTURE=<fixture> -P fixture_test.cmake
cmake_minimum_required(VERSION 3.25)
set(_expected
  "apps/tool/main.cpp:1: a result dropped with (void)"
  "src/pkg/dropped.cpp:2: a result dropped with (void)"
  "src/pkg/dropped.cpp:3: a result dropped with (void)"
  "src/pkg/dropped.cpp:4: a result dropped with (void)"
  "src/pkg/dropped.cpp:5: a result dropped with (void)"
  "src/pkg/dropped.cpp:6: a result dropped with static_cast<void>"
  "src/pkg/dropped.cpp:7: a result dropped with std::ignore"
  "src/pkg/dropped.cpp:8: a result dropped with (void)"
  "src/pkg/dropped.cpp:9: a result dropped with (void)"
  "tests/probe/probe.cpp:2: a result dropped with (void)")

execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${FIXTURE} -P ${CHECK}
                RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
if(_rc EQUAL 0)
  message(FATAL_ERROR "the check passed a tree that drops results:\n${_out}${_err}")
endif()
string(REPLACE "\n" ";" _lines "${_err}")
list(FILTER _lines INCLUDE REGEX "^(src/|apps/|tests/)")
set(_got "")
foreach(_l ${_lines})
  string(REGEX REPLACE ": act on the failure, or drop it with util::ignoreResult and say why$" "" _l "${_l}")
  list(APPEND _got "${_l}")
endforeach()
list(SORT _got)
list(SORT _expected)
if(NOT _got STREQUAL _expected)
  list(JOIN _expected "\n" _want)
  list(JOIN _got "\n" _have)
  message(FATAL_ERROR "findings differ.\nwant:\n${_want}\ngot:\n${_have}\nfull output:\n${_err}")
endif()
