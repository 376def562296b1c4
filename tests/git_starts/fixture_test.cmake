# Runs the git check over fixture/ and expects exactly these findings, and a failure.
#   cmake -DCHECK=<check_git_starts.cmake> -DFIXTURE=<fixture> -P fixture_test.cmake
cmake_minimum_required(VERSION 3.25)
set(_expected
  "allowed list: \"src/pkg/old.cpp | git |\" gives no reason (write \"<file> | <literal> | <why>\")"
  "allowed list: \"src/pkg/gone.cpp | git\" matches nothing any more: remove it"
  "apps/tool/main.cpp:1: names git as a program (git)"
  "src/pkg/starts.cpp:2: names git as a program (git)"
  "src/pkg/starts.cpp:3: names git as a program (/usr/bin/git)"
  "src/pkg/starts.cpp:4: names git as a program (git)"
  "src/pkg/starts.cpp:5: names git as a program (git-upload-pack)"
  "src/pkg/starts.cpp:6: names git as a program (git)"
  "src/pkg/starts.cpp:8: names git as a program (git)")

execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${FIXTURE} -DALLOW=${FIXTURE}/allowed.txt -P ${CHECK}
                RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
if(_rc EQUAL 0)
  message(FATAL_ERROR "the check passed a tree that starts git by name:\n${_out}${_err}")
endif()
string(REPLACE "\n" ";" _lines "${_err}")
list(FILTER _lines INCLUDE REGEX "^(src/|apps/|allowed list:)")
set(_got "")
foreach(_l ${_lines})
  string(REGEX REPLACE ": start git through util::runGit.*$" "" _l "${_l}")
  list(APPEND _got "${_l}")
endforeach()
list(REMOVE_DUPLICATES _got)
list(SORT _got)
list(SORT _expected)
if(NOT _got STREQUAL _expected)
  list(JOIN _expected "\n" _want)
  list(JOIN _got "\n" _have)
  message(FATAL_ERROR "findings differ.\nwant:\n${_want}\ngot:\n${_have}\nfull output:\n${_err}")
endif()
