# Holds every source file to the one way the program opens files: util's place and walk API.
#   cmake -DROOT=<repo> -DALLOW=<allowed list> -P cmake/check_openers.cmake
# Every C/C++ file under ROOT/src and ROOT/apps, except util's own, is read (comments and string
# literals left out), and a finding is reported where it opens, creates, renames or removes a
# path by name:
#   - the system's calls: open, openat, openat2, creat, fopen, freopen, opendir, rename,
#     renameat, renameat2, unlink, unlinkat, remove, mkdir, mkdirat, rmdir, link, linkat,
#     symlink, symlinkat, truncate, mknod, mknodat, mkfifo, mkfifoat, chmod, fchmodat, chown,
#     lchown, fchownat, mkstemp, mkostemp, mkdtemp, tmpfile, name_to_handle_at (called as
#     "::name(", "std::name(", or unqualified where a statement or an argument starts);
#   - file streams: ifstream, ofstream, fstream, filebuf (std:: or not);
#   - std::filesystem calls that change or open by name: create_directory, create_directories,
#     create_directory_symlink, create_symlink, create_hard_link, copy, copy_file, copy_symlink,
#     remove, remove_all, rename, resize_file, permissions, last_write_time, directory_iterator,
#     recursive_directory_iterator (as std::filesystem::, filesystem:: or fs::).
# Each finding is one line "<file>:<line>: <what> (<call>): open it through util's place/walk
# API (util/place.h, util/walk.h, util/project_fs.h, util/files.h)".
# ALLOW names the exceptions, one a line: "<file> | <call> | <why>"; the call is the name found
# (e.g. "open", "fstream"). An exception without a reason, or one that no longer matches any
# finding, is a finding itself. Any finding fails the check.
cmake_minimum_required(VERSION 3.25)

if(NOT ROOT OR NOT IS_DIRECTORY "${ROOT}")
  message(FATAL_ERROR "give the repository: cmake -DROOT=<folder> -DALLOW=<file> -P check_openers.cmake")
endif()
get_filename_component(ROOT "${ROOT}" ABSOLUTE)

set(_sys "open|openat|openat2|creat|fopen|freopen|opendir|rename|renameat|renameat2|unlink|unlinkat|remove|mkdir|mkdirat|rmdir|link|linkat|symlink|symlinkat|truncate|mknod|mknodat|mkfifo|mkfifoat|chmod|fchmodat|chown|lchown|fchownat|mkstemp|mkostemp|mkdtemp|tmpfile|name_to_handle_at")
set(_fsops "create_directory|create_directories|create_directory_symlink|create_symlink|create_hard_link|copy|copy_file|copy_symlink|remove|remove_all|rename|resize_file|permissions|last_write_time|directory_iterator|recursive_directory_iterator")
set(_streams "ifstream|ofstream|fstream|filebuf|basic_ifstream|basic_ofstream|basic_fstream|basic_filebuf")
# A quick look at a whole file decides whether its lines are read one by one.
set(_any "(${_sys})[ \t]*\\(|(${_streams})|(filesystem|fs)::(${_fsops})")

set(_findings "")
set(_hits "")  # "<file>|<call>" of every finding, for the exceptions

# The exceptions.
set(_allowed "")
if(ALLOW)
  file(STRINGS "${ALLOW}" _allow_lines ENCODING UTF-8)
  foreach(_line ${_allow_lines})
    if(_line MATCHES "^[ \t]*(#|$)")
      continue()
    endif()
    string(REPLACE "|" ";" _parts "${_line}")
    list(LENGTH _parts _n)
    set(_why "")
    if(_n GREATER_EQUAL 3)
      list(GET _parts 0 _f)
      list(GET _parts 1 _c)
      list(SUBLIST _parts 2 -1 _rest)
      list(JOIN _rest "|" _why)
      string(STRIP "${_f}" _f)
      string(STRIP "${_c}" _c)
      string(STRIP "${_why}" _why)
    endif()
    if(_why STREQUAL "")
      list(APPEND _findings "allowed list: \"${_line}\" gives no reason (write \"<file> | <call> | <why>\")")
      continue()
    endif()
    list(APPEND _allowed "${_f}|${_c}")
  endforeach()
endif()

macro(_finding file line what call)
  if("${file}|${call}" IN_LIST _allowed)
    list(APPEND _hits "${file}|${call}")
  else()
    list(APPEND _findings "${file}:${line}: ${what} (${call}): open it through util's place/walk API (util/place.h, util/walk.h, util/project_fs.h, util/files.h)")
  endif()
endmacro()

set(_files "")
foreach(_top src apps)
  if(IS_DIRECTORY "${ROOT}/${_top}")
    file(GLOB_RECURSE _found "${ROOT}/${_top}/*")
    list(APPEND _files ${_found})
  endif()
endforeach()
list(FILTER _files INCLUDE REGEX "\\.(h|hh|hpp|hxx|inc|ipp|c|cc|cpp|cxx|mm)$")
list(FILTER _files EXCLUDE REGEX "^${ROOT}/src/util/")
list(SORT _files)

foreach(_file ${_files})
  file(READ "${_file}" _text)
  if(NOT _text MATCHES "${_any}")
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
    # A raw string literal runs until its closing delimiter.
    if(NOT _in_raw STREQUAL "")
      string(FIND "${_l}" "${_in_raw}" _at)
      if(_at LESS 0)
        continue()
      endif()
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
    # Escaped characters, then string and character literals, then comments.
    string(REGEX REPLACE "<bs>." "" _l "${_l}")
    string(REGEX REPLACE "R\"([^(\" ]*)\\((.*)\\)\\1\"" "\"\"" _l "${_l}")
    if(_l MATCHES "R\"([^(\" ]*)\\(")
      set(_in_raw ")${CMAKE_MATCH_1}\"")
      string(REGEX REPLACE "R\"[^(\" ]*\\(.*$" "" _l "${_l}")
    endif()
    string(REGEX REPLACE "\"[^\"]*\"" "\"\"" _l "${_l}")
    string(REGEX REPLACE "'[^']*'" "''" _l "${_l}")
    string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" " " _l "${_l}")
    string(FIND "${_l}" "//" _at)
    if(_at GREATER_EQUAL 0)
      string(SUBSTRING "${_l}" 0 ${_at} _l)
    endif()
    string(FIND "${_l}" "/*" _at)
    if(_at GREATER_EQUAL 0)
      string(SUBSTRING "${_l}" 0 ${_at} _l)
      set(_in_block TRUE)
    endif()
    if(NOT _l MATCHES "${_any}" OR _l MATCHES "^[ \t]*#")
      continue()
    endif()
    # The system's calls: global or std:: qualified, or unqualified where a statement or an
    # argument starts (a member function of that name, "x.open(" or "Type::open(", is not one).
    set(_rest "${_l}")
    while(_rest MATCHES "(^|[^A-Za-z0-9_:.>])(std::|::)?(${_sys})[ \t]*\\((.*)$")
      set(_qual "${CMAKE_MATCH_2}")
      set(_call "${CMAKE_MATCH_3}")
      set(_after "${CMAKE_MATCH_4}")
      string(LENGTH "${_after}" _alen)
      string(LENGTH "${_rest}" _rlen)
      math(EXPR _cut "${_rlen} - ${_alen}")
      string(SUBSTRING "${_rest}" 0 ${_cut} _before)
      set(_counts FALSE)
      if(_call STREQUAL "remove" AND _after MATCHES "(begin|end)[ \t]*\\(")
        # std::remove of <algorithm>: a range of iterators, no path.
      elseif(NOT _qual STREQUAL "")
        set(_counts TRUE)
      elseif(_before MATCHES "(^[ \t]*|([(=!,{}?&|]|<sc>|<lb>)[ \t]*|return[ \t]+)${_call}[ \t]*\\($")
        set(_counts TRUE)
      endif()
      if(_counts)
        _finding("${_rel}" ${_no} "opens or changes a path by name" "${_call}")
      endif()
      set(_rest "${_after}")
    endwhile()
    if(_l MATCHES "(^|[^A-Za-z0-9_])(std::)?(${_streams})([^A-Za-z0-9_]|$)")
      _finding("${_rel}" ${_no} "opens a file stream by name" "${CMAKE_MATCH_3}")
    endif()
    if(_l MATCHES "(^|[^A-Za-z0-9_])(std::filesystem|filesystem|fs)::(${_fsops})([^A-Za-z0-9_]|$)")
      _finding("${_rel}" ${_no} "changes or opens a path by name through std::filesystem" "${CMAKE_MATCH_3}")
    endif()
  endforeach()
endforeach()

# Exceptions that no longer hold.
foreach(_a ${_allowed})
  if(NOT _a IN_LIST _hits)
    string(REPLACE "|" " | " _shown "${_a}")
    list(APPEND _findings "allowed list: \"${_shown}\" matches nothing any more: remove it")
  endif()
endforeach()

if(_findings)
  list(REMOVE_DUPLICATES _findings)
  foreach(_f ${_findings})
    string(REPLACE "<sc>" ";" _f "${_f}")
    string(REPLACE "<lb>" "[" _f "${_f}")
    string(REPLACE "<rb>" "]" _f "${_f}")
    string(REPLACE "<bs>" "\\" _f "${_f}")
    message("${_f}")
  endforeach()
  message(FATAL_ERROR "files are opened outside util's place/walk API")
endif()
message(STATUS "every file is opened through util's place/walk API")
