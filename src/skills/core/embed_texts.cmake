# Generates a C++ source that carries every file directly under ROOT in the program (through the
# assembler's .incbin) and a table of them by file name: solvaren::skills::core::<NAME>Texts().
#   cmake -DROOT=<folder> -DOUT=<file.cpp> -DNAME=<identifier> -P embed_texts.cmake
cmake_minimum_required(VERSION 3.25)
file(GLOB _files LIST_DIRECTORIES false RELATIVE ${ROOT} ${ROOT}/*)
list(SORT _files)
set(_asm "")
set(_decl "")
set(_table "")
set(_i 0)
foreach(_f ${_files})
  if(_f MATCHES "\"|\\\\|\n" OR ROOT MATCHES "\"|\\\\|\n")
    message(FATAL_ERROR "text file name not supported: ${ROOT}/${_f}")
  endif()
  set(_sym "solvaren_skill_text_${NAME}_${_i}")
  string(APPEND _asm
    "    \".globl ${_sym}\\n.hidden ${_sym}\\n.globl ${_sym}_end\\n.hidden ${_sym}_end\\n\"\n"
    "    \".balign 16\\n${_sym}:\\n.incbin \\\"${ROOT}/${_f}\\\"\\n${_sym}_end:\\n.byte 0\\n\"\n")
  string(APPEND _decl "extern \"C\" const char ${_sym}[];\nextern \"C\" const char ${_sym}_end[];\n")
  string(APPEND _table
    "      {\"${_f}\", std::string_view(${_sym}, static_cast<size_t>(${_sym}_end - ${_sym}))},\n")
  math(EXPR _i "${_i} + 1")
endforeach()

file(WRITE ${OUT}.tmp
"// Generated from ${NAME}'s text folder by embed_texts.cmake; do not edit.
#include \"skills/core/embedded_texts.h\"

__asm__(
    \".section .rodata\\n\"
${_asm}    \".previous\\n\");

${_decl}
namespace solvaren::skills::core {

const std::map<std::string_view, std::string_view>& ${NAME}_texts() {
  static const std::map<std::string_view, std::string_view> texts({
${_table}  });
  return texts;
}

}  // namespace solvaren::skills::core
")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT}.tmp ${OUT})
file(REMOVE ${OUT}.tmp)
