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

file(GLOB YSP_TEST_SUPPORT CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
# Support code that builds engine records links only where the engines do.
set(YSP_ENGINE_TEST_SUPPORT ${CMAKE_SOURCE_DIR}/tests/support/gainnet_bf_cfg.cpp)
list(REMOVE_ITEM YSP_TEST_SUPPORT ${YSP_ENGINE_TEST_SUPPORT})

# One test executable per layer: tests/<dir>/*_test.cpp (and one level below).
function(ysp_layer_tests)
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
      add_executable(test_${name} ${tests} ${YSP_TEST_SUPPORT})
      if(name STREQUAL "engines")
        target_sources(test_${name} PRIVATE ${YSP_ENGINE_TEST_SUPPORT})
      endif()
      target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR})
      target_link_libraries(test_${name} PRIVATE ysp_${name} GTest::gtest GTest::gtest_main)
      ysp_no_debug_info(test_${name})
      gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 120
                           WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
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
