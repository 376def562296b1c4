# Holds every git the program starts to the one way it starts git: util::runGit (src/util/git.cpp),
# which switches off what a repository's own files could make git start (hooks, the file-system
# monitor, content filters, fetching a missing object from the remote it names).
#   cmake -DROOT=<repo> -DALLOW=<allowed list> -P cmake/check_git_starts.cmake
# Every C/C++ file under ROOT/src and ROOT/apps but src/util/git.cpp is read (comments left out),
# and each string literal that names git as a program is a finding: "git" itself, a path ending in
# "/git", or one of git's own programs ("git-upload-pack"). Each finding is one line
# "<file>:<line>: names git as a program (<literal>): start git through util::runGit (util/git.h)".
# ALLOW names the exceptions, one a line: "<file> | <literal> | <why>" (a file that compares a
# name with git's, say, and starts nothing). An exception without a reason, or one that no longer
# matches any finding, is a finding itself. Any finding fails the check.
cmake_minimum_required(VERSION 3.25)

if(NOT ROOT OR NOT IS_DIRECTORY "${ROOT}")
  message(FATAL_ERROR "give the repository: cmake -DROOT=<folder> -DALLOW=<file> -P check_git_starts.cmake")
endif()
get_filename_component(ROOT "${ROOT}" ABSOLUTE)

include(${CMAKE_CURRENT_LIST_DIR}/source_scan.cmake)

# A literal naming git as a program.
set(_names "^(git|.*/git|git-[a-z0-9][a-z0-9-]*)$")

set(_findings "")
set(_hits "")
set(_allowed "")
if(ALLOW)
  source_scan_allow_list("${ALLOW}" "<literal>" _allowed _findings)
endif()

source_scan_files(_files "${ROOT}" src apps)
list(FILTER _files EXCLUDE REGEX "^${ROOT}/src/util/git\\.cpp$")

# A literal's text: it names git as a program unless the allowed list says why it may. (A
# function, not a macro: the text may hold "${" and is never read as code.)
function(_literal file line text)
  if(text MATCHES "${_names}")
    if("${file}|${text}" IN_LIST _allowed)
      list(APPEND _hits "${file}|${text}")
      set(_hits "${_hits}" PARENT_SCOPE)
    else()
      list(APPEND _findings
           "${file}:${line}: names git as a program (${text}): start git through util::runGit (util/git.h)")
      set(_findings "${_findings}" PARENT_SCOPE)
    endif()
  endif()
endfunction()

foreach(_file ${_files})
  file(READ "${_file}" _text)
  if(NOT _text MATCHES "git")
    continue()
  endif()
  file(RELATIVE_PATH _rel "${ROOT}" "${_file}")
  # One list element per line: the characters a CMake list reads specially are set aside first.
  string(REPLACE "\\" "<bs>" _text "${_text}")
  string(REPLACE ";" "<sc>" _text "${_text}")
  string(REPLACE "[" "<lb>" _text "${_text}")
  string(REPLACE "]" "<rb>" _text "${_text}")
  string(REPLACE "\n" ";" _lines "${_text}")
  set(_no 0)
  set(_in_block FALSE)
  set(_in_raw "")
  foreach(_l IN LISTS _lines)
    math(EXPR _no "${_no} + 1")
    # Inside a raw string literal each line is a piece of it, up to its closing delimiter.
    if(NOT _in_raw STREQUAL "")
      string(FIND "${_l}" "${_in_raw}" _at)
      if(_at LESS 0)
        _literal("${_rel}" ${_no} "${_l}")
        continue()
      endif()
      string(SUBSTRING "${_l}" 0 ${_at} _piece)
      _literal("${_rel}" ${_no} "${_piece}")
      string(LENGTH "${_in_raw}" _len)
      math(EXPR _at "${_at} + ${_len}")
      string(SUBSTRING "${_l}" ${_at} -1 _l)
      set(_in_raw "")
    endif()
    if(_in_block)
      string(FIND "${_l}" "*/" _at)
      if(_at LESS 0)
        continue()
      endif()
      math(EXPR _at "${_at} + 2")
      string(SUBSTRING "${_l}" ${_at} -1 _l)
      set(_in_block FALSE)
    endif()
    if(_l MATCHES "^[ \t]*#")
      continue()
    endif()
    # Escaped characters are left out (no name of a program holds one); then the line is read
    # from left to right: a literal, a comment to the line's end, a comment block, a raw literal.
    string(REGEX REPLACE "<bs>." "" _l "${_l}")
    while(NOT _l STREQUAL "")
      if(NOT _l MATCHES "^([^\"'/R]|/[^/*\"]|R[^\"]|'[^']*')*(.*)$")
        break()
      endif()
      set(_l "${CMAKE_MATCH_2}")
      if(_l STREQUAL "")
        break()
      elseif(_l MATCHES "^//")
        break()
      elseif(_l MATCHES "^/\\*")
        string(FIND "${_l}" "*/" _at)
        if(_at LESS 0)
          set(_in_block TRUE)
          break()
        endif()
        math(EXPR _at "${_at} + 2")
        string(SUBSTRING "${_l}" ${_at} -1 _l)
      elseif(_l MATCHES "^R\"([^(\" ]*)\\((.*)$")
        set(_delim ")${CMAKE_MATCH_1}\"")
        set(_body "${CMAKE_MATCH_2}")
        string(FIND "${_body}" "${_delim}" _at)
        if(_at LESS 0)
          _literal("${_rel}" ${_no} "${_body}")
          set(_in_raw "${_delim}")
          break()
        endif()
        string(SUBSTRING "${_body}" 0 ${_at} _piece)
        _literal("${_rel}" ${_no} "${_piece}")
        string(LENGTH "${_delim}" _len)
        math(EXPR _at "${_at} + ${_len}")
        string(SUBSTRING "${_body}" ${_at} -1 _l)
      elseif(_l MATCHES "^\"([^\"]*)\"(.*)$")
        _literal("${_rel}" ${_no} "${CMAKE_MATCH_1}")
        set(_l "${CMAKE_MATCH_2}")
      else()
        # A lone quote, slash or R: step over it.
        string(SUBSTRING "${_l}" 1 -1 _l)
      endif()
    endwhile()
  endforeach()
endforeach()

source_scan_unused(_allowed _hits _findings)
source_scan_report("${_findings}" "git is started outside util::runGit" "every git is started through util::runGit")
