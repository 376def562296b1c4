# Helpers shared by every package, test and benchmark folder.

# g++ 12 at -O2 reports -Wrestrict for ordinary `"literal" + std::string` expressions
# (a known false positive in libstdc++'s inlined copies), so that one diagnostic is off.
set(SOLVAREN_WARNINGS -Wall -Wextra -Wno-restrict)

# solvaren_library(<pkg> [DEPS <pkg>...] [LIBS <target>...])
# Builds src/<pkg>/*.cpp into the static library solvaren_<pkg> (alias solvaren::<pkg>).
# DEPS name other packages; LIBS name third-party targets. Both are public.
function(solvaren_library pkg)
  cmake_parse_arguments(A "" "" "DEPS;LIBS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*/*.cpp)
  if(_srcs)
    add_library(solvaren_${pkg} STATIC ${_srcs})
    set(_vis PUBLIC)
  else()
    add_library(solvaren_${pkg} INTERFACE)
    set(_vis INTERFACE)
  endif()
  add_library(solvaren::${pkg} ALIAS solvaren_${pkg})
  set_property(GLOBAL APPEND PROPERTY SOLVAREN_PACKAGES solvaren::${pkg})
  target_include_directories(solvaren_${pkg} ${_vis} ${CMAKE_SOURCE_DIR}/src)
  if(_srcs)
    target_compile_options(solvaren_${pkg} PRIVATE ${SOLVAREN_WARNINGS})
  endif()
  foreach(_d ${A_DEPS})
    target_link_libraries(solvaren_${pkg} ${_vis} solvaren::${_d})
  endforeach()
  if(A_LIBS)
    target_link_libraries(solvaren_${pkg} ${_vis} ${A_LIBS})
  endif()
endfunction()

# solvaren_tests(<name> [DEPS <pkg>...] [LIBS <target>...])
# Builds every *_test.cpp of the current folder into <name>_tests, discovered by CTest.
function(solvaren_tests name)
  cmake_parse_arguments(A "" "" "DEPS;LIBS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name}_tests ${_srcs})
  target_compile_options(${name}_tests PRIVATE ${SOLVAREN_WARNINGS})
  target_include_directories(${name}_tests PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  foreach(_d ${A_DEPS})
    target_link_libraries(${name}_tests PRIVATE solvaren::${_d})
  endforeach()
  target_link_libraries(${name}_tests PRIVATE ${A_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
  # Each test carries its folder's name as a label (ctest -L), so a subset of the suite can run.
  gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST
                       PROPERTIES ENVIRONMENT "SOLVAREN_TEST_BIN_DIR=${CMAKE_BINARY_DIR}" LABELS ${name})
endfunction()

# solvaren_bench(<name> <source> [DEPS <pkg>...] [LIBS <target>...])
function(solvaren_bench name src)
  cmake_parse_arguments(A "" "" "DEPS;LIBS" ${ARGN})
  add_executable(${name}_bench ${src})
  target_compile_options(${name}_bench PRIVATE ${SOLVAREN_WARNINGS})
  target_include_directories(${name}_bench PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  foreach(_d ${A_DEPS})
    target_link_libraries(${name}_bench PRIVATE solvaren::${_d})
  endforeach()
  target_link_libraries(${name}_bench PRIVATE ${A_LIBS} benchmark::benchmark_main Threads::Threads)
endfunction()
