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
#   - a file opened for writing (the flags O_WRONLY, O_RDWR, O_APPEND, O_CREAT, O_TRUNC, named
#     anywhere but in util): a file the program creates or writes goes through util's one writer
#     (util/writer.h: a replacement through a temporary file, or whole records appended), so a
#     full disk or a failure part-way never leaves a file half written; the call is the first
#     such flag on the line.
# Each finding is one line "<file>:<line>: <what> (<call>): <where to go instead>", the place
# being util's place/walk API (util/place.h, util/walk.h, util/project_fs.h, util/files.h) for an
# opening and util's writer (util/writer.h) for a write.
# ALLOW names the exceptions, one a line: "<file> | <call> | <why>"; the call is the name found
# (e.g. "open", "fstream"). An exception without a reason, or one that no longer matches any
# finding, is a finding itself. Any finding fails the check.
cmake_minimum_required(VERSION 3.25)

if(NOT ROOT OR NOT IS_DIRECTORY "${ROOT}")
  message(FATAL_ERROR "give the repository: cmake -DROOT=<folder> -DALLOW=<file> -P check_openers.cmake")
endif()
get_filename_component(ROOT "${ROOT}" ABSOLUTE)

include(${CMAKE_CURRENT_LIST_DIR}/source_scan.cmake)

set(_sys "open|openat|openat2|creat|fopen|freopen|opendir|rename|renameat|renameat2|unlink|unlinkat|remove|mkdir|mkdirat|rmdir|link|linkat|symlink|symlinkat|truncate|mknod|mknodat|mkfifo|mkfifoat|chmod|fchmodat|chown|lchown|fchownat|mkstemp|mkostemp|mkdtemp|tmpfile|name_to_handle_at")
set(_fsops "create_directory|create_directories|create_directory_symlink|create_symlink|create_hard_link|copy|copy_file|copy_symlink|remove|remove_all|rename|resize_file|permissions|last_write_time|directory_iterator|recursive_directory_iterator")
set(_streams "ifstream|ofstream|fstream|filebuf|basic_ifstream|basic_ofstream|basic_fstream|basic_filebuf")
set(_writeflags "O_WRONLY|O_RDWR|O_APPEND|O_CREAT|O_TRUNC")
# A quick look at a whole file decides whether its lines are read one by one.
set(_any "(${_sys})[ \t]*\\(|(${_streams})|(filesystem|fs)::(${_fsops})|(${_writeflags})")

set(_findings "")
set(_hits "")  # "<file>|<call>" of every finding, for the exceptions

# The exceptions.
set(_allowed "")
if(ALLOW)
  source_scan_allow_list("${ALLOW}" "<call>" _allowed _findings)
endif()

set(_open_fix "open it through util's place/walk API (util/place.h, util/walk.h, util/project_fs.h, util/files.h)")
set(_write_fix "write it through util's writer (util/writer.h: replaceFileAt, atomicWrite, RecordFile)")
macro(_finding file line what call fix)
  if("${file}|${call}" IN_LIST _allowed)
    list(APPEND _hits "${file}|${call}")
  else()
    list(APPEND _findings "${file}:${line}: ${what} (${call}): ${fix}")
  endif()
endmacro()

source_scan_files(_files "${ROOT}" src apps)
list(FILTER _files EXCLUDE REGEX "^${ROOT}/src/util/")

foreach(_file ${_files})
  file(READ "${_file}" _text)
  if(NOT _text MATCHES "${_any}")
    continue()
  endif()
  file(RELATIVE_PATH _rel "${ROOT}" "${_file}")
  source_scan_lines("${_file}" _lines)
  set(_no 0)
  foreach(_l IN LISTS _lines)
    math(EXPR _no "${_no} + 1")
    string(SUBSTRING "${_l}" 1 -1 _l)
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
        _finding("${_rel}" ${_no} "opens or changes a path by name" "${_call}" "${_open_fix}")
      endif()
      set(_rest "${_after}")
    endwhile()
    if(_l MATCHES "(^|[^A-Za-z0-9_])(std::)?(${_streams})([^A-Za-z0-9_]|$)")
      _finding("${_rel}" ${_no} "opens a file stream by name" "${CMAKE_MATCH_3}" "${_open_fix}")
    endif()
    if(_l MATCHES "(^|[^A-Za-z0-9_])(std::filesystem|filesystem|fs)::(${_fsops})([^A-Za-z0-9_]|$)")
      _finding("${_rel}" ${_no} "changes or opens a path by name through std::filesystem" "${CMAKE_MATCH_3}"
               "${_open_fix}")
    endif()
    if(_l MATCHES "(^|[^A-Za-z0-9_])(${_writeflags})([^A-Za-z0-9_]|$)")
      _finding("${_rel}" ${_no} "opens a file for writing outside util's writer" "${CMAKE_MATCH_2}" "${_write_fix}")
    endif()
  endforeach()
endforeach()

# Exceptions that no longer hold.
source_scan_unused(_allowed _hits _findings)
source_scan_report("${_findings}" "files are opened outside util's place/walk API or written outside its writer"
                   "every file is opened through util's place/walk API and written through its writer")
