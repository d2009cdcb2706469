# One static library per layer; sources are picked up by glob so a new
# component needs no CMake edit: drop ysp/<layer>/<name>.cpp and
# tests/ysp/<layer>/<name>_test.cpp in place.
set(YSP_LAYERS "" CACHE INTERNAL "")

function(ysp_layer name dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.c
       ${CMAKE_SOURCE_DIR}/${dir}/*/*.cpp)
  # ysp/core/fft is a layer of its own, not part of ysp/core.
  list(FILTER srcs EXCLUDE REGEX "/ysp/core/fft/.*" )
  if(dir STREQUAL "ysp/core/fft")
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.c)
  endif()
  set(target ysp_${name})
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARGN} Threads::Threads m)
  else()
    # Header-only until its first source arrives.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARGN})
  endif()
  set(YSP_LAYERS ${YSP_LAYERS} "${name}|${dir}" CACHE INTERNAL "")
endfunction()

# Test and benchmark programs carry no debug information in the optimised
# default build: it is about a fifth of their compile time, and a failing
# check names its file and line anyway. A Debug build keeps it.
function(ysp_no_debug_info target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-g0>)
endfunction()

# Every configuration compiles each test source once, and the test programs
# are most of what CI compiles (on two cores, half an hour of a run): so
# - the support code is one library, compiled once, not once per program;
# - each program precompiles the headers nearly every test includes
#   (GoogleTest is a quarter of a test source's compile time);
# - test sources are optimised at -O1 in the optimised build: they call the
#   code under test, built as shipped, and -O2 costs them a third more
#   compile time for little run time (test_core, test_fft, test_nnet,
#   test_bfio and test_ssl together ran 4 % longer).
# - test sources are compiled in batches, each batch one translation unit
#   (CMake's unity build), so the headers they share are parsed once a batch:
#   a test source keeps its helpers in a namespace named after the file and
#   undefines its macros at its end. 0 or OFF compiles each source on its
#   own; ALL puts all sources of a program in one unit. Measured on the
#   sanitizer build, fresh, two cores: per-file 500 s, batches of 8 326 s,
#   of 16 306 s, ALL 289 s; but after an edited engine test ALL recompiles
#   its whole program (127 s against 40 s for a batch of 16).
option(YSP_TEST_PCH "Precompile the headers common to the test sources" ON)
set(YSP_TEST_UNITY_BATCH 16 CACHE STRING "Test sources per unity-build unit (0 or OFF: none, ALL: one per program)")
function(ysp_test_program target)
  ysp_no_debug_info(${target})
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O1>)
  # The sanitizer builds (Debug) keep line tables only: their reports still
  # name each frame's file and line, for a tenth less compile time.
  target_compile_options(${target} PRIVATE $<$<CONFIG:Debug>:-g1>)
  if(YSP_TEST_UNITY_BATCH STREQUAL "ALL")
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  elseif(YSP_TEST_UNITY_BATCH)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${YSP_TEST_UNITY_BATCH})
  endif()
  if(YSP_TEST_PCH)
    target_precompile_headers(${target} PRIVATE <gtest/gtest.h> <algorithm> <cmath> <complex> <functional>
                              <memory> <random> <string> <vector>)
    # ccache caches a source that uses a precompiled header only with these
    # two allowances.
    if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
      set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env
                   CCACHE_SLOPPINESS=pch_defines,time_macros ${CMAKE_CXX_COMPILER_LAUNCHER})
    endif()
  endif()
endfunction()

file(GLOB _support CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
# Support code that builds engine records links only where the engines do:
# ysp_test_support_engines, made by ysp_layer_tests.
set(YSP_ENGINE_TEST_SUPPORT ${CMAKE_SOURCE_DIR}/tests/support/gainnet_bf_cfg.cpp)
list(REMOVE_ITEM _support ${YSP_ENGINE_TEST_SUPPORT})
add_library(ysp_test_support STATIC ${_support})
target_include_directories(ysp_test_support PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(ysp_test_support PUBLIC ysp_core GTest::gtest Threads::Threads)
ysp_test_program(ysp_test_support)

# CTest's time limit for each case of a test program, from the seconds its
# slowest case may take natively: a sanitizer or an emulator runs it
# several times slower, and never past CTest's default of 25 minutes. A
# case that hangs then fails in minutes.
if(CMAKE_CROSSCOMPILING_EMULATOR)
  set(YSP_TEST_TIME_SCALE 10)
elseif(YSP_SANITIZE OR CMAKE_CXX_FLAGS MATCHES "sanitize")
  set(YSP_TEST_TIME_SCALE 5)
else()
  set(YSP_TEST_TIME_SCALE 1)
endif()
function(ysp_test_timeout var seconds)
  math(EXPR t "${seconds} * ${YSP_TEST_TIME_SCALE}")
  if(t GREATER 1500)
    set(t 1500)
  endif()
  set(${var} ${t} PARENT_SCOPE)
endfunction()
# Native seconds per case, by program: about three times the slowest case
# measured on a loaded 8-core machine under ctest -j3 (test_bfio 15 s,
# test_ssl 14 s, test_engines 17 s, test_nnet 7 s, test_app 111 s for its
# soak), never under a minute.
set(YSP_TEST_SECONDS_core 60 CACHE INTERNAL "")
set(YSP_TEST_SECONDS_fft 60 CACHE INTERNAL "")
set(YSP_TEST_SECONDS_nnet 60 CACHE INTERNAL "")
set(YSP_TEST_SECONDS_bfio 120 CACHE INTERNAL "")
set(YSP_TEST_SECONDS_ssl 300 CACHE INTERNAL "")
set(YSP_TEST_SECONDS_engines 300 CACHE INTERNAL "")

# One test executable per layer: tests/<dir>/*_test.cpp (and one level below).
function(ysp_layer_tests)
  add_library(ysp_test_support_engines STATIC ${YSP_ENGINE_TEST_SUPPORT})
  target_link_libraries(ysp_test_support_engines PUBLIC ysp_test_support ysp_engines)
  ysp_test_program(ysp_test_support_engines)
  foreach(entry ${YSP_LAYERS})
    string(REPLACE "|" ";" parts ${entry})
    list(GET parts 0 name)
    list(GET parts 1 dir)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${dir}/*_test.cpp
         ${CMAKE_SOURCE_DIR}/tests/${dir}/*/*_test.cpp)
    if(NOT dir STREQUAL "ysp/core/fft")
      list(FILTER tests EXCLUDE REGEX "/tests/ysp/core/fft/.*")
    endif()
    if(tests)
      add_executable(test_${name} ${tests})
      target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR})
      target_link_libraries(test_${name} PRIVATE ysp_test_support ysp_${name} GTest::gtest GTest::gtest_main)
      if(name STREQUAL "engines")
        target_link_libraries(test_${name} PRIVATE ysp_test_support_engines)
      endif()
      if(name STREQUAL "fft")
        # It includes the transform's source under macros that rename its
        # functions, which would rename them in the rest of a batch too.
        set_source_files_properties(${CMAKE_SOURCE_DIR}/tests/ysp/core/fft/rfft_portable_test.cpp
                                    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
      ysp_test_program(test_${name})
      ysp_test_timeout(timeout ${YSP_TEST_SECONDS_${name}})
      ysp_discover_tests(test_${name} DISCOVERY_TIMEOUT 120
                         WORKING_DIRECTORY ${CMAKE_BINARY_DIR} PROPERTIES TIMEOUT ${timeout})
    endif()
  endforeach()
endfunction()

# One benchmark executable per layer: bench/<name>/*.cpp.
function(ysp_layer_benches)
  find_package(benchmark REQUIRED)
  foreach(entry ${YSP_LAYERS})
    string(REPLACE "|" ";" parts ${entry})
    list(GET parts 0 name)
    file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/${name}/*.cpp)
    if(benches)
      add_executable(bench_${name} ${benches})
      ysp_no_debug_info(bench_${name})
      target_include_directories(bench_${name} PRIVATE ${CMAKE_SOURCE_DIR})
      target_link_libraries(bench_${name} PRIVATE ysp_${name} benchmark::benchmark benchmark::benchmark_main)
    endif()
  endforeach()
endfunction()
