# Generates a C++ source that carries every file under ROOT in the program (through the
# assembler's .incbin, so even large library files cost no compile time) and a lookup table
# of them for the window: solvaren::app::pageAssets().
#   cmake -DROOT=<folder> -DOUT=<file.cpp> [-DLIBS="name=path|name=path"] -P embed_page.cmake
# LIBS adds files from elsewhere (the page's script libraries) under the given page names.
cmake_minimum_required(VERSION 3.25)
file(GLOB_RECURSE _files LIST_DIRECTORIES false RELATIVE ${ROOT} ${ROOT}/*)
list(SORT _files)
set(_sources "")
foreach(_f ${_files})
  list(APPEND _sources "${ROOT}/${_f}")
endforeach()
if(LIBS)
  string(REPLACE "|" ";" _libs "${LIBS}")
  foreach(_pair ${_libs})
    string(REPLACE "=" ";" _kv ${_pair})
    list(GET _kv 0 _name)
    list(GET _kv 1 _path)
    if(_name IN_LIST _files)
      message(FATAL_ERROR "page file ${_name} given twice")
    endif()
    list(APPEND _files ${_name})
    list(APPEND _sources ${_path})
  endforeach()
endif()

set(_asm "")
set(_decl "")
set(_table "")
set(_i 0)
foreach(_f _src IN ZIP_LISTS _files _sources)
  if(_f MATCHES "\"|\\\\|\n" OR _src MATCHES "\"|\\\\|\n")
    message(FATAL_ERROR "page file name not supported: ${_f}")
  endif()
  get_filename_component(_ext ${_f} LAST_EXT)
  string(TOLOWER "${_ext}" _ext)
  if(_ext STREQUAL ".html")
    set(_type "text/html; charset=utf-8")
  elseif(_ext STREQUAL ".css")
    set(_type "text/css; charset=utf-8")
  elseif(_ext STREQUAL ".js" OR _ext STREQUAL ".mjs")
    set(_type "text/javascript; charset=utf-8")
  elseif(_ext STREQUAL ".json" OR _ext STREQUAL ".map")
    set(_type "application/json")
  elseif(_ext STREQUAL ".svg")
    set(_type "image/svg+xml")
  elseif(_ext STREQUAL ".png")
    set(_type "image/png")
  elseif(_ext STREQUAL ".ico")
    set(_type "image/x-icon")
  elseif(_ext STREQUAL ".woff2")
    set(_type "font/woff2")
  elseif(_ext STREQUAL ".wasm")
    set(_type "application/wasm")
  else()
    set(_type "application/octet-stream")
  endif()
  set(_sym "solvaren_page_file_${_i}")
  string(APPEND _asm
    "    \".globl ${_sym}\\n.hidden ${_sym}\\n.globl ${_sym}_end\\n.hidden ${_sym}_end\\n\"\n"
    "    \".balign 16\\n${_sym}:\\n.incbin \\\"${_src}\\\"\\n${_sym}_end:\\n.byte 0\\n\"\n")
  string(APPEND _decl "extern \"C\" const char ${_sym}[];\nextern \"C\" const char ${_sym}_end[];\n")
  string(APPEND _table
    "      {\"/${_f}\", \"${_type}\", std::string_view(${_sym}, static_cast<size_t>(${_sym}_end - ${_sym}))},\n")
  math(EXPR _i "${_i} + 1")
endforeach()

file(WRITE ${OUT}.tmp
"// Generated from the page folder by embed_page.cmake; do not edit.
#include \"page_assets.h\"

__asm__(
    \".section .rodata\\n\"
${_asm}    \".previous\\n\");

${_decl}
namespace solvaren::app {

const platform::AssetSet& pageAssets() {
  static const platform::AssetSet files({
${_table}  });
  return files;
}

}  // namespace solvaren::app
")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT}.tmp ${OUT})
file(REMOVE ${OUT}.tmp)
