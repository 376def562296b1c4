# Helpers shared by every package, test and benchmark folder.

# g++ 12 at -O2 reports -Wrestrict for ordinary `"literal" + std::string` expressions
# (a known false positive in libstdc++'s inlined copies), so that one diagnostic is off.
set(SOLVAREN_WARNINGS -Wall -Wextra -Wno-restrict)

# A result that is dropped is a failure nobody hears of: util::Result, util::Status and the place
# API's results are [[nodiscard]], and dropping one fails the build for every C++ file of the
# project (a caller acts on the failure or drops it through util::ignoreResult with its reason).
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-Werror=unused-result>")

# Debug information names the checkout as "." (the build folder as ./build): scripts/build sends
# compiles through ccache with CCACHE_NOHASHDIR, so an object compiled in one clone serves
# another, and without the map it would name the folder of the clone that compiled it first.
# ccache hashes only the map's new side, so clones in different folders still share the cache.
add_compile_options("-fdebug-prefix-map=${CMAKE_SOURCE_DIR}=.")

# A package's headers are included as "<pkg>/..." (sub-folders too: "tools/files/paths.h").
# No target gets all of src/ on its include path: each package has a folder of its own,
# build/include/<pkg>, holding only a link named <pkg> to src/<pkg>. That folder is the
# package's public include directory, so a target sees a package's headers only when it links
# the package, directly or through a declared dependency, and an undeclared edge does not
# compile. Headers a package generates at build time go to build/generated/<pkg>/<pkg>/
# (SOLVAREN_GENERATED_DIR/<pkg>), which is on the same path.
# (cmake/check_package_includes.cmake holds each package to its direct DEPS.)
set(SOLVAREN_INCLUDE_DIR ${CMAKE_BINARY_DIR}/include)
set(SOLVAREN_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)

function(_solvaren_package_include_dirs pkg out)
  if(NOT CMAKE_CURRENT_SOURCE_DIR STREQUAL "${CMAKE_SOURCE_DIR}/src/${pkg}")
    message(FATAL_ERROR "package ${pkg} is declared in ${CMAKE_CURRENT_SOURCE_DIR}, not in src/${pkg}")
  endif()
  set(_root ${SOLVAREN_INCLUDE_DIR}/${pkg})
  file(MAKE_DIRECTORY ${_root} ${SOLVAREN_GENERATED_DIR}/${pkg})
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${pkg} ${_root}/${pkg} SYMBOLIC RESULT _err)
  if(_err)
    message(FATAL_ERROR "cannot link ${_root}/${pkg} to src/${pkg}: ${_err}")
  endif()
  set(${out} ${_root} ${SOLVAREN_GENERATED_DIR}/${pkg} PARENT_SCOPE)
endfunction()

# One library target over the given sources (an INTERFACE library when there are none), with
# the package's include folder and its dependencies. util is every package's dependency.
function(_solvaren_add_library target pkg srcs deps libs)
  if(srcs)
    add_library(${target} STATIC ${srcs})
    # A function or object in a section of its own can be left out of a program that links the
    # file but never calls it (see solvaren_command_line_program).
    target_compile_options(${target} PRIVATE ${SOLVAREN_WARNINGS} -ffunction-sections -fdata-sections)
    set(_vis PUBLIC)
  else()
    add_library(${target} INTERFACE)
    set(_vis INTERFACE)
  endif()
  _solvaren_package_include_dirs(${pkg} _inc)
  target_include_directories(${target} ${_vis} ${_inc})
  if(NOT pkg STREQUAL "util" AND NOT "util" IN_LIST deps)
    list(PREPEND deps util)
  endif()
  foreach(_d ${deps})
    target_link_libraries(${target} ${_vis} solvaren::${_d})
  endforeach()
  if(libs)
    target_link_libraries(${target} ${_vis} ${libs})
  endif()
endfunction()

# solvaren_library(<pkg> [DEPS <pkg>...] [LIBS <target>...] [EXCLUDE <folder>...])
# Builds src/<pkg>/*.cpp and src/<pkg>/*/*.cpp into the static library solvaren_<pkg> (alias
# solvaren::<pkg>). DEPS name the other packages the package includes (util needs no naming);
# LIBS name third-party targets. Both are public. EXCLUDE leaves sub-folders out, for parts
# built by solvaren_library_part.
function(solvaren_library pkg)
  cmake_parse_arguments(A "" "" "DEPS;LIBS;EXCLUDE" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*/*.cpp)
  set(_kept "")
  foreach(_s ${_srcs})
    file(RELATIVE_PATH _rel ${CMAKE_CURRENT_SOURCE_DIR} ${_s})
    string(REGEX REPLACE "/.*" "" _top "${_rel}")
    if(NOT _rel STREQUAL _top AND _top IN_LIST A_EXCLUDE)
      continue()
    endif()
    list(APPEND _kept ${_s})
  endforeach()
  set(_srcs ${_kept})
  _solvaren_add_library(solvaren_${pkg} ${pkg} "${_srcs}" "${A_DEPS}" "${A_LIBS}")
  add_library(solvaren::${pkg} ALIAS solvaren_${pkg})
  set_property(GLOBAL APPEND PROPERTY SOLVAREN_PACKAGES solvaren::${pkg})
endfunction()

# solvaren_library_part(<pkg> <folder> [DEPS <pkg>...] [LIBS <target>...])
# Builds src/<pkg>/<folder>/*.cpp into a library of its own, solvaren_<pkg>_<folder> (alias
# solvaren::<pkg>_<folder>), over solvaren::<pkg>: for a part whose third-party libraries only
# some programs should link. Its headers stay the package's ("<pkg>/<folder>/...").
function(solvaren_library_part pkg folder)
  cmake_parse_arguments(A "" "" "DEPS;LIBS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  _solvaren_add_library(solvaren_${pkg}_${folder} ${pkg} "${_srcs}" "${pkg};${A_DEPS}" "${A_LIBS}")
  add_library(solvaren::${pkg}_${folder} ALIAS solvaren_${pkg}_${folder})
endfunction()

# Test files are compiled a few at a time: a merged unit includes several *_test.cpp files of one
# folder, so the headers they share (gtest, JSON, the packages') are read, and their templates
# instantiated and optimised, once per unit instead of once per file. That halves the compile
# time of the suite, most of a clean build. Each file's helpers then share one translation unit
# with the other files of its unit: they need names of their own within the folder (a second
# `answer` in an anonymous namespace is a redefinition, or worse, an overload). A file that
# forgets an include another file of its unit made compiles here; the sanitizer builds
# (scripts/sanitize) turn merging off, so there every file is compiled on its own.
# (A precompiled header would save only the reading of the headers, and g++ 12 loses the
# diagnostic pragmas of the headers it holds, so libstdc++'s own false positives would surface.)
option(SOLVAREN_MERGED_TESTS "Compile the test files of a folder a few at a time, as one unit each" ON)
set(SOLVAREN_MERGED_TESTS_SIZE 8 CACHE STRING "Test files per merged unit, on average")

# _solvaren_merged_test_units(<target> <out> <file>...): the sources to compile for the test files:
# the files themselves when merging is off, else one generated unit per group. Which group a file
# joins follows from its name alone (a digest of it), so a file added or removed changes one unit
# and the others stay in the compiler cache; the groups change only when their count does. A unit
# names its files as "<folder>/<file>" through the tests/ include folder, so its text is the same
# in every checkout and the cache serves a second clone too.
function(_solvaren_merged_test_units target out)
  set(_srcs ${ARGN})
  list(LENGTH _srcs _n)
  if(NOT SOLVAREN_MERGED_TESTS OR _n LESS 2)
    set(${out} ${_srcs} PARENT_SCOPE)
    return()
  endif()
  if(NOT SOLVAREN_MERGED_TESTS_SIZE MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "SOLVAREN_MERGED_TESTS_SIZE must be a positive whole number, not '${SOLVAREN_MERGED_TESTS_SIZE}'")
  endif()
  math(EXPR _groups "(${_n} + ${SOLVAREN_MERGED_TESTS_SIZE} - 1) / ${SOLVAREN_MERGED_TESTS_SIZE}")
  file(RELATIVE_PATH _folder ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  list(SORT _srcs)
  foreach(_s ${_srcs})
    get_filename_component(_f ${_s} NAME)
    string(MD5 _digest "${_f}")
    string(SUBSTRING "${_digest}" 0 7 _digest)
    math(EXPR _g "0x${_digest} % ${_groups}")
    list(APPEND _group_${_g} ${_f})
  endforeach()
  set(_dir ${CMAKE_CURRENT_BINARY_DIR}/merged)
  file(GLOB _stale ${_dir}/${target}_*.cpp)
  set(_units "")
  math(EXPR _last "${_groups} - 1")
  foreach(_g RANGE ${_last})
    list(LENGTH _group_${_g} _count)
    if(_count EQUAL 0)
      continue()
    endif()
    set(_text "// Generated by CMake: these test files of tests/${_folder} compiled as one unit.\n")
    foreach(_f ${_group_${_g}})
      string(APPEND _text "#include \"${_folder}/${_f}\"\n")
    endforeach()
    set(_unit ${_dir}/${target}_${_g}.cpp)
    file(CONFIGURE OUTPUT ${_unit} CONTENT "${_text}" @ONLY)  # rewritten only when it changes
    list(REMOVE_ITEM _stale ${_unit})
    list(APPEND _units ${_unit})
  endforeach()
  if(_stale)
    file(REMOVE ${_stale})
  endif()
  set(${out} ${_units} PARENT_SCOPE)
endfunction()

# solvaren_tests(<name> [DEPS <pkg>...] [LIBS <target>...])
# Builds every *_test.cpp of the current folder into <name>_tests, discovered by CTest. The tests
# see the packages named in DEPS (and theirs) and tests/ (support/, fakes/, the folder's own
# helpers as "<folder>/x.h"). The files are compiled in merged units (above).
function(solvaren_tests name)
  cmake_parse_arguments(A "" "" "DEPS;LIBS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT _srcs)
    return()
  endif()
  _solvaren_merged_test_units(${name}_tests _units ${_srcs})
  add_executable(${name}_tests ${_units})
  target_compile_options(${name}_tests PRIVATE ${SOLVAREN_WARNINGS})
  target_include_directories(${name}_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  foreach(_d ${A_DEPS})
    target_link_libraries(${name}_tests PRIVATE solvaren::${_d})
  endforeach()
  target_link_libraries(${name}_tests PRIVATE ${A_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
  # Each test carries its folder's name as a label (ctest -L), so a subset of the suite can run.
  gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST
                       PROPERTIES ENVIRONMENT "SOLVAREN_TEST_BIN_DIR=${CMAKE_BINARY_DIR}" LABELS ${name})
endfunction()

# solvaren_bench(<name> <source> [DEPS <pkg>...] [LIBS <target>...])
# The benchmark sees the packages named in DEPS (and theirs) and tests/ (fakes/, support/).
function(solvaren_bench name src)
  cmake_parse_arguments(A "" "" "DEPS;LIBS" ${ARGN})
  add_executable(${name}_bench ${src})
  target_compile_options(${name}_bench PRIVATE ${SOLVAREN_WARNINGS})
  target_include_directories(${name}_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  foreach(_d ${A_DEPS})
    target_link_libraries(${name}_bench PRIVATE solvaren::${_d})
  endforeach()
  target_link_libraries(${name}_bench PRIVATE ${A_LIBS} benchmark::benchmark_main Threads::Threads)
endfunction()

# A command-line program (the console, the probe driver) starts often and briefly, so it carries
# the C++ runtime inside instead of loading libstdc++ and libgcc_s: two shared libraries fewer at
# every start. The window's program keeps the shared runtime, which WebKit loads anyway. A
# module such a program loads (the PDF reader) brings the shared runtime with it; nothing
# crosses between the two but plain memory, which both take from the C library.
# The maths library comes inside too (ten page faults and 0.3-0.6 ms of each start less). Its
# archive must come after every library of the program, so it is named in the folder's standard
# libraries, which end the link line, and by file name: the compiler driver moves a plain -lm to
# its own place after them, where it would take the shared one. The runtime is named again before
# it, so that the runtime's own calls into it (the rounding mode) are taken from the archive too.
# Call this in the program's own folder: everything linked there gets them.
# Functions and data no path of the program reaches are left out (--gc-sections): the code a
# start touches then lies in fewer pages (a start faults in about 110 pages instead of 122).
# A shared library none of whose code is left is not loaded either (--as-needed, named here
# because the compiler drops its own default in the sanitizer builds, whose programs then loaded
# the HTTP server library, and libcrypto with it, at every start).
function(solvaren_command_line_program target)
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc LINKER:-z,pack-relative-relocs
                      LINKER:--gc-sections LINKER:--as-needed)
  get_directory_property(_targets BUILDSYSTEM_TARGETS)
  list(LENGTH _targets _count)
  if(NOT _count EQUAL 1)
    message(FATAL_ERROR "${target}: a command-line program needs a folder of its own")
  endif()
  set(CMAKE_CXX_STANDARD_LIBRARIES "${CMAKE_CXX_STANDARD_LIBRARIES} -Wl,-Bstatic -lstdc++ -l:libm.a -Wl,-Bdynamic"
      PARENT_SCOPE)
endfunction()
