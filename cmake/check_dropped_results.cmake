# Holds every source file to the one way a result is dropped: util::ignoreResult with its reason.
#   cmake -DROOT=<repo> -P cmake/check_dropped_results.cmake
# A result the compiler would refuse to drop ([[nodiscard]], warn_unused_result) can still be
# silenced with a cast; that hides a failure without a word. Every C/C++ file under ROOT/src,
# ROOT/apps and ROOT/tests/probe (the probe program) is read (comments and string literals left
# out), and a finding is reported for:
#   - "(void)" applied to a call: "(void)f(x)", "(void)!::write(...)", "(void)(*p)->g()" (a cast of
#     a plain name, "(void)unused;", and a parameter list "f(void)" are not calls);
#   - "static_cast<void>(" of anything;
#   - "std::ignore =".
# Each finding is one line "<file>:<line>: a result dropped with <form>: act on the failure, or
# drop it with util::ignoreResult and say why". Any finding fails the check.
cmake_minimum_required(VERSION 3.25)

if(NOT ROOT OR NOT IS_DIRECTORY "${ROOT}")
  message(FATAL_ERROR "give the repository: cmake -DROOT=<folder> -P check_dropped_results.cmake")
endif()
get_filename_component(ROOT "${ROOT}" ABSOLUTE)

include(${CMAKE_CURRENT_LIST_DIR}/source_scan.cmake)

set(_fix "act on the failure, or drop it with util::ignoreResult and say why")
set(_findings "")
source_scan_files(_files "${ROOT}" src apps tests/probe)

foreach(_file ${_files})
  file(READ "${_file}" _text)
  if(NOT _text MATCHES "\\(void\\)|static_cast<void>|std::ignore")
    continue()
  endif()
  file(RELATIVE_PATH _rel "${ROOT}" "${_file}")
  source_scan_lines("${_file}" _lines)
  set(_no 0)
  foreach(_l IN LISTS _lines)
    math(EXPR _no "${_no} + 1")
    string(SUBSTRING "${_l}" 1 -1 _l)
    if(_l MATCHES "^[ \t]*#")
      continue()
    endif()
    # "(void)" then, up to the statement's end, a call: a name, ">" or ")" right before a "(".
    set(_rest "${_l}")
    while(_rest MATCHES "\\(void\\)(.*)$")
      set(_after "${CMAKE_MATCH_1}")
      set(_statement "${_after}")
      string(FIND "${_statement}" "<sc>" _end)
      if(_end GREATER_EQUAL 0)
        string(SUBSTRING "${_statement}" 0 ${_end} _statement)
      endif()
      if(_statement MATCHES "^[ \t]*[!(:*A-Za-z_]" AND _statement MATCHES "[A-Za-z0-9_>)][ \t]*\\(")
        list(APPEND _findings "${_rel}:${_no}: a result dropped with (void): ${_fix}")
      endif()
      set(_rest "${_after}")
    endwhile()
    if(_l MATCHES "static_cast[ \t]*<[ \t]*void[ \t]*>[ \t]*\\(")
      list(APPEND _findings "${_rel}:${_no}: a result dropped with static_cast<void>: ${_fix}")
    endif()
    if(_l MATCHES "std::ignore[ \t]*=")
      list(APPEND _findings "${_rel}:${_no}: a result dropped with std::ignore: ${_fix}")
    endif()
  endforeach()
endforeach()

source_scan_report("${_findings}" "results are dropped without a reason" "every result dropped says why")
