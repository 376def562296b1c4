# Runs the opener check over fixture/ and expects exactly these findings, and a failure.
#   cmake -DCHECK=<check_openers.cmake> -DFIXTURE=<fixture> -P fixture_test.cmake
cmake_minimum_required(VERSION 3.25)
set(_expected
  "allowed list: \"src/pkg/old.cpp | open |\" gives no reason (write \"<file> | <call> | <why>\")"
  "allowed list: \"src/pkg/gone.cpp | rename\" matches nothing any more: remove it"
  "apps/tool/main.cpp:1: opens or changes a path by name (open)"
  "src/pkg/allowed.cpp:3: opens or changes a path by name (unlink)"
  "src/pkg/fs.cpp:3: changes or opens a path by name through std::filesystem (create_directories)"
  "src/pkg/fs.cpp:4: changes or opens a path by name through std::filesystem (remove_all)"
  "src/pkg/fs.cpp:5: changes or opens a path by name through std::filesystem (rename)"
  "src/pkg/fs.cpp:6: changes or opens a path by name through std::filesystem (directory_iterator)"
  "src/pkg/fs.cpp:7: changes or opens a path by name through std::filesystem (copy_file)"
  "src/pkg/raw.cpp:2: opens or changes a path by name (open)"
  "src/pkg/raw.cpp:3: opens or changes a path by name (openat)"
  "src/pkg/raw.cpp:4: opens or changes a path by name (fopen)"
  "src/pkg/raw.cpp:5: opens or changes a path by name (rename)"
  "src/pkg/raw.cpp:6: opens or changes a path by name (unlink)"
  "src/pkg/raw.cpp:7: opens or changes a path by name (mkdir)"
  "src/pkg/raw.cpp:8: opens or changes a path by name (renameat2)"
  "src/pkg/raw.cpp:9: opens or changes a path by name (unlinkat)"
  "src/pkg/raw.cpp:10: opens or changes a path by name (mkdirat)"
  "src/pkg/raw.cpp:11: opens or changes a path by name (symlinkat)"
  "src/pkg/raw.cpp:12: opens or changes a path by name (creat)"
  "src/pkg/raw.cpp:13: opens or changes a path by name (truncate)"
  "src/pkg/raw.cpp:14: opens or changes a path by name (rmdir)"
  "src/pkg/raw.cpp:15: opens or changes a path by name (opendir)"
  "src/pkg/raw.cpp:16: opens or changes a path by name (chmod)"
  "src/pkg/streams.cpp:3: opens a file stream by name (ifstream)"
  "src/pkg/streams.cpp:4: opens a file stream by name (ofstream)"
  "src/pkg/streams.cpp:5: opens a file stream by name (fstream)"
  "src/pkg/writes.cpp:2: opens a file for writing outside util's writer (O_WRONLY)"
  "src/pkg/writes.cpp:3: opens a file for writing outside util's writer (O_CREAT)"
  "src/pkg/writes.cpp:4: opens a file for writing outside util's writer (O_RDWR)"
  "src/pkg/writes.cpp:5: opens a file for writing outside util's writer (O_APPEND)")

execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${FIXTURE} -DALLOW=${FIXTURE}/allowed.txt -P ${CHECK}
                RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
if(_rc EQUAL 0)
  message(FATAL_ERROR "the check passed a tree that opens files by name:\n${_out}${_err}")
endif()
string(REPLACE "\n" ";" _lines "${_err}")
list(FILTER _lines INCLUDE REGEX "^(src/|apps/|allowed list:)")
set(_got "")
foreach(_l ${_lines})
  string(REGEX REPLACE ": (open|write) it through util's.*$" "" _l "${_l}")
  list(APPEND _got "${_l}")
endforeach()
list(SORT _got)
list(SORT _expected)
if(NOT _got STREQUAL _expected)
  list(JOIN _expected "\n" _want)
  list(JOIN _got "\n" _have)
  message(FATAL_ERROR "findings differ.\nwant:\n${_want}\ngot:\n${_have}\nfull output:\n${_err}")
endif()
