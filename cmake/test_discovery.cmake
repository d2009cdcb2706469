# GoogleTest cases as CTest tests, listed from the built program after each
# link (as gtest_discover_tests does). Two choices of ours:
# - Under a sanitizer or an emulator, starting a test program costs a tenth
#   to a fifth of a second, most of what a case takes: there each suite runs
#   in one process (YSP_TEST_PER_SUITE), named "<suite>.*". Natively each
#   case runs on its own.
# - Cases that run for minutes under a sanitizer or an emulator (YSP_LONG_TESTS,
#   a regular expression on "suite.case") are always tests of their own,
#   labelled "long", so such a run can leave them out (ctest -LE long).
# Cases that need a process of their own (process-wide state) match
# YSP_SOLO_TESTS and stay on their own in either mode.
set(YSP_LONG_TESTS "EngineOnScenes|SoakAgainstTheReferenceModel|RealLocaliserFindsTheTalkerEveryPeriod|\
PlaneWaveInDiffuseNoiseEveryBlock|FaultRecoveryLikeAFreshCanceller|BfOnset|BfNet" CACHE INTERNAL "")
# The board's paths are fixed at their first use in a process, and the
# gain-net bf4 limiter is one per process: these cases need them untouched.
set(YSP_SOLO_TESTS "BoardShell\\.CommandsRunWithTheFixedPathAndOnlyTheStandardDescriptors|GainnetBf4Limiter\\."
    CACHE INTERNAL "")
# The configurations that scale the tests' time limits (cmake/layers.cmake)
# are those where a process start is dear.
if(YSP_TEST_TIME_SCALE GREATER 1)
  set(_per_suite ON)
else()
  set(_per_suite OFF)
endif()
option(YSP_TEST_PER_SUITE "Run each GoogleTest suite in one process" ${_per_suite})

set(YSP_DISCOVER_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/test_discovery.cmake)

if(CMAKE_SCRIPT_MODE_FILE)
  # Run after a link: writes OUT, the CTest file of the program EXE.
  include(${PARAMS})
  execute_process(COMMAND ${EMULATOR} ${EXE} --gtest_list_tests ${FILTER_ARG}
                  WORKING_DIRECTORY ${WORKDIR} TIMEOUT ${DISCOVERY_TIMEOUT}
                  OUTPUT_VARIABLE listing ERROR_VARIABLE listing RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "listing the tests of ${EXE} failed (${rc}):\n${listing}")
  endif()
  # Property pairs, with LABELS and TIMEOUT kept apart to extend them.
  set(props "")
  set(labels "")
  set(timeout 1500)
  list(LENGTH PROPS n)
  set(i 0)
  while(i LESS n)
    list(GET PROPS ${i} key)
    math(EXPR i "${i} + 1")
    list(GET PROPS ${i} value)
    math(EXPR i "${i} + 1")
    if(key STREQUAL "LABELS")
      list(APPEND labels ${value})
    elseif(key STREQUAL "TIMEOUT")
      set(timeout ${value})
    else()
      string(APPEND props " ${key} [==[${value}]==]")
    endif()
  endwhile()

  set(script "")
  function(emit name filter timeout labels skip)
    set(line "add_test([=[${name}]=] ${EMULATOR} [==[${EXE}]==] [==[--gtest_filter=${filter}]==])\n")
    string(APPEND line "set_tests_properties([=[${name}]=] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==]"
           " TIMEOUT ${timeout}${props}")
    if(labels)
      string(APPEND line " LABELS \"${labels}\"")
    endif()
    if(skip)
      # A case that skips itself shows as skipped; a suite's run passes over
      # its skipped cases.
      string(APPEND line " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]")
    endif()
    set(script "${script}${line})\n" PARENT_SCOPE)
  endfunction()

  string(REPLACE "\n" ";" lines "${listing}")
  set(suites "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #]+)\\.( +#.*)?$")
      set(suite ${CMAKE_MATCH_1})
      list(APPEND suites ${suite})
      set(cases_${suite} "")
      set(own_${suite} "")
    elseif(line MATCHES "^  ([^ #]+)( +#.*)?$" AND DEFINED suite)
      set(name ${suite}.${CMAKE_MATCH_1})
      if(NOT PER_SUITE OR (LONG AND name MATCHES "${LONG}") OR (SOLO AND name MATCHES "${SOLO}"))
        list(APPEND own_${suite} ${name})
      else()
        list(APPEND cases_${suite} ${name})
      endif()
    endif()
  endforeach()
  foreach(suite IN LISTS suites)
    foreach(name IN LISTS own_${suite})
      set(l ${labels})
      if(LONG AND name MATCHES "${LONG}")
        list(APPEND l long)
      endif()
      emit("${PREFIX}${name}" "${name}" ${timeout} "${l}" ON)
    endforeach()
    list(LENGTH cases_${suite} count)
    if(count GREATER 0)
      # The suite's cases one after another, each within the case's limit.
      math(EXPR t "${timeout} * ${count}")
      if(t GREATER 1500)
        set(t 1500)
      endif()
      set(filter "${suite}.*")
      if(own_${suite})
        string(REPLACE ";" ":" others "${own_${suite}}")
        set(filter "${filter}-${others}")
      endif()
      emit("${PREFIX}${suite}.*" "${filter}" ${t} "${labels}" OFF)
    endif()
  endforeach()
  file(WRITE ${OUT} "${script}")
  return()
endif()

# ysp_discover_tests(target [TEST_PREFIX p] [TEST_FILTER f] [WORKING_DIRECTORY d]
#                    [DISCOVERY_TIMEOUT s] [PROPERTIES key value ...])
function(ysp_discover_tests target)
  cmake_parse_arguments(arg "" "TEST_PREFIX;TEST_FILTER;WORKING_DIRECTORY;DISCOVERY_TIMEOUT" "PROPERTIES" ${ARGN})
  if(NOT arg_WORKING_DIRECTORY)
    set(arg_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  if(NOT arg_DISCOVERY_TIMEOUT)
    set(arg_DISCOVERY_TIMEOUT 120)
  endif()
  set(filter_arg "")
  if(arg_TEST_FILTER)
    set(filter_arg "--gtest_filter=${arg_TEST_FILTER}")
  endif()
  get_property(n TARGET ${target} PROPERTY YSP_DISCOVERIES)
  math(EXPR n "0${n} + 1")
  set_property(TARGET ${target} PROPERTY YSP_DISCOVERIES ${n})
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target}_tests${n})
  string(CONCAT params
         "set(EMULATOR [==[${CMAKE_CROSSCOMPILING_EMULATOR}]==])\n"
         "set(PREFIX [==[${arg_TEST_PREFIX}]==])\n"
         "set(FILTER_ARG [==[${filter_arg}]==])\n"
         "set(WORKDIR [==[${arg_WORKING_DIRECTORY}]==])\n"
         "set(DISCOVERY_TIMEOUT ${arg_DISCOVERY_TIMEOUT})\n"
         "set(PROPS [==[${arg_PROPERTIES}]==])\n"
         "set(PER_SUITE ${YSP_TEST_PER_SUITE})\n"
         "set(LONG [==[${YSP_LONG_TESTS}]==])\n"
         "set(SOLO [==[${YSP_SOLO_TESTS}]==])\n")
  # Written only when it changes: a newer one makes ctest list the tests again.
  file(GENERATE OUTPUT ${base}_params.cmake CONTENT "${params}")
  set(discover ${CMAKE_COMMAND} -D EXE=$<TARGET_FILE:${target}> -D PARAMS=${base}_params.cmake
               -D OUT=${base}.cmake -P ${YSP_DISCOVER_SCRIPT})
  add_custom_command(TARGET ${target} POST_BUILD BYPRODUCTS ${base}.cmake COMMAND ${discover} VERBATIM)
  # A new configuration (the mode, the long cases) lists them again before
  # the next run, without a relink.
  string(REPLACE ";" " " discover "${discover}")
  file(GENERATE OUTPUT ${base}_include.cmake CONTENT
       "if(EXISTS [==[${base}.cmake]==] AND [==[${base}_params.cmake]==] IS_NEWER_THAN [==[${base}.cmake]==])
  execute_process(COMMAND ${discover})
endif()
if(EXISTS [==[${base}.cmake]==])
  include([==[${base}.cmake]==])
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_include.cmake)
endfunction()
