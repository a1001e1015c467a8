# Project-wide helpers. Every library is a module: one folder of sources, listed in its
# subsystem's CMakeLists.txt.

# GCC 12 reports a false -Wmismatched-new-delete on every Asio coroutine frame: the frame's operator
# new and delete are a matching pair of class members.
set(KORVEL_WARNINGS -Wall -Wextra $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)

# Asio and Beast compiled once (separate compilation), and the precompiled header shared by
# every target (same flags, so REUSE_FROM works). Every target links korvel_pch.
add_library(korvel_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/asio_impl.cpp)
target_link_libraries(korvel_pch PUBLIC Boost::json Threads::Threads)
if(NOT KORVEL_FUZZ)
  target_precompile_headers(korvel_pch PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch.hpp)
endif()

function(korvel_use_pch target)
  if(NOT KORVEL_FUZZ)
    target_precompile_headers(${target} REUSE_FROM korvel_pch)
  endif()
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    target_link_libraries(${target} PUBLIC korvel_pch)
  endif()
endfunction()

# korvel_module(<name> [SOURCES <file>...] [DEPS <lib>...] [INCLUDE <dir>...])
# One module: a static library of SOURCES (paths relative to the calling CMakeLists.txt), or an
# interface library when the module is headers only. DEPS are public: a module's headers use them.
function(korvel_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;INCLUDE" ${ARGN})
  if(M_SOURCES)
    add_library(${name} STATIC ${M_SOURCES})
    target_include_directories(${name} PUBLIC ${M_INCLUDE})
    target_link_libraries(${name} PUBLIC ${M_DEPS})
    target_compile_options(${name} PRIVATE ${KORVEL_WARNINGS})
    korvel_use_pch(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${M_INCLUDE})
    target_link_libraries(${name} INTERFACE ${M_DEPS} korvel_pch)
  endif()
endfunction()

# korvel_tests(<dir> TESTS <file>... DEPS <lib>... [NEEDS <target>...] [RESOURCE_LOCK <name>] [NETNS])
# One GoogleTest program per file of TESTS in dir: t_<folder>_<dir>_<file name>, labelled "integration"
# for *_it.cpp and "unit" otherwise. Every program links the test-support library.
# NEEDS: programs the tests start, built with them. RESOURCE_LOCK keeps ctest from running those
# tests at the same time (fixed ports, say). NETNS runs each program in a network namespace of its own
# where the machine allows it (testing/run-in-netns).
function(korvel_tests dir)
  if(NOT KORVEL_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "NETNS" "RESOURCE_LOCK" "TESTS;DEPS;NEEDS" ${ARGN})
  get_filename_component(sub ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  string(REPLACE "/" "_" prefix "${sub}/${dir}")
  string(REPLACE "-" "_" prefix "${prefix}")
  foreach(file IN LISTS T_TESTS)
    get_filename_component(base ${file} NAME_WE)
    set(exe "t_${prefix}_${base}")
    add_executable(${exe} ${dir}/${file})
    target_link_libraries(${exe} PRIVATE ${T_DEPS} korvel_test_support GTest::gtest GTest::gmock GTest::gtest_main korvel_pch)
    target_compile_options(${exe} PRIVATE ${KORVEL_WARNINGS})
    target_compile_definitions(${exe} PRIVATE
      KORVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      KORVEL_SAMPLES_DIR="${CMAKE_SOURCE_DIR}/testdata/samples"
      KORVEL_BINARY_DIR="${CMAKE_BINARY_DIR}")
    korvel_use_pch(${exe})
    if(T_NETNS)
      # Listed and run through testing/run-in-netns: a network namespace of its own.
      set_target_properties(${exe} PROPERTIES CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/testing/run-in-netns)
    endif()
    if(T_NEEDS)
      add_dependencies(${exe} ${T_NEEDS})
    endif()
    if(base MATCHES "_it$")
      set(labels integration)
    else()
      set(labels unit)
    endif()
    set(extra)
    if(T_RESOURCE_LOCK)
      set(extra RESOURCE_LOCK ${T_RESOURCE_LOCK})
    endif()
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
      PROPERTIES LABELS "${labels}" TIMEOUT 120 ${extra})
  endforeach()
endfunction()
