# Runs the include check over fixture/src and expects exactly these findings, and a failure.
#   cmake -DCHECK=<check_package_includes.cmake> -DFIXTURE=<fixture/src> -P fixture_test.cmake
cmake_minimum_required(VERSION 3.25)
set(_expected
  "src/low/bad.cpp: includes \"high/high.h\", but low does not declare high"
  "src/low/bad.cpp: includes \"../mid/mid.h\": a relative path may not leave the package (name it \"<package>/...\")"
  "src/low/bad.cpp: includes \"missing.h\", which is not beside it (name a package's header \"<package>/...\")"
  "src/low/bad.cpp: includes \"json/json.h\", which is no package's header (include third-party headers as <...>)"
  "src/low/bad.cpp: includes \"top/top.h\", but low does not declare top"
  "src/top/top.cpp: includes \"mid/mid.h\", but top does not declare mid"
  "src/top/CMakeLists.txt: top declares ghost, which is no package"
  "src/top/CMakeLists.txt: top declares low but includes none of its headers"
  "src: the declared dependencies go round in a circle through: ping pong")

execute_process(COMMAND ${CMAKE_COMMAND} -DSRC=${FIXTURE} -P ${CHECK}
                RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
if(_rc EQUAL 0)
  message(FATAL_ERROR "the check passed a tree with stray edges:\n${_out}${_err}")
endif()
string(REPLACE "\n" ";" _lines "${_err}")
list(FILTER _lines INCLUDE REGEX "^src[:/]")
list(SORT _lines)
list(SORT _expected)
if(NOT _lines STREQUAL _expected)
  list(JOIN _expected "\n" _want)
  list(JOIN _lines "\n" _got)
  message(FATAL_ERROR "findings differ.\nwant:\n${_want}\ngot:\n${_got}\nfull output:\n${_err}")
endif()
