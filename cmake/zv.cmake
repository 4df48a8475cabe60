# Helpers that keep each folder's CMakeLists.txt to a few lines.

set(ZV_WARNINGS -Wall -Wextra)
# GCC 12 at -O3 (the benchmarks' Release build) warns falsely inside the standard library: a
# string's operator+ "may overlap" (-Wrestrict) and a moved variant "may be used uninitialized".
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13
   AND CMAKE_BUILD_TYPE STREQUAL "Release")
  list(APPEND ZV_WARNINGS -Wno-restrict -Wno-maybe-uninitialized)
endif()

# Precompiled headers (ZV_PCH=ON): the standard library and the heavy libraries most units
# include, parsed once for the libraries and once for the tests (their flags differ). Off by
# default: measured on the libraries they save about as much parsing as loading the 120 MB .gch
# costs, each build folder's .gch differs so ccache no longer shares units between worktrees, and
# what they put in every unit changes name lookup (std::quoted found through an argument). With
# them on, scripts/check-includes shows what a unit forgot to include.
option(ZV_PCH "Precompile the standard library and the heavy headers" OFF)
set(ZV_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <deque> <filesystem> <fstream>
  <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string> <string_view>
  <thread> <unordered_map> <utility> <variant> <vector>
  <nlohmann/json.hpp> <fmt/format.h>)
if(ZV_PCH)
  file(WRITE ${CMAKE_BINARY_DIR}/zv_pch.cpp "// The unit the shared precompiled headers are built with.\n")
  add_library(zv_pch OBJECT ${CMAKE_BINARY_DIR}/zv_pch.cpp)
  target_compile_options(zv_pch PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${ZV_WARNINGS}>)
  target_link_libraries(zv_pch PRIVATE nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog)
  target_precompile_headers(zv_pch PRIVATE ${ZV_PCH_HEADERS})
endif()

# zv_library(<name> SOURCES ... DEPS ...): static library zv_<name> for src/<name>.
# Headers are included as "<name>/file.hpp" from src/.
function(zv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(zv_${name} STATIC ${ARG_SOURCES})
  target_include_directories(zv_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(zv_${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${ZV_WARNINGS}>)
  target_link_libraries(zv_${name} PUBLIC ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY ZV_LIBRARIES zv_${name})
  if(ZV_PCH)
    target_precompile_headers(zv_${name} REUSE_FROM zv_pch)
  endif()
  zv_unity(zv_${name} ${CMAKE_SOURCE_DIR}/src)
endfunction()

# zv_test(<name> SOURCES ... DEPS ... [LOCK <resource>]): one gtest executable, discovered by
# ctest. Tests of executables that name the same LOCK never run at the same time (a browser each
# of them starts, say).
function(zv_test name)
  cmake_parse_arguments(ARG "" "LOCK" "SOURCES;DEPS" ${ARGN})
  add_executable(test_${name} ${ARG_SOURCES})
  target_compile_options(test_${name} PRIVATE ${ZV_WARNINGS})
  target_link_libraries(test_${name} PRIVATE zv_test_main ${ARG_DEPS} zv_test_support GTest::gmock)
  zv_test_build(test_${name})
  set(lock "")
  if(ARG_LOCK)
    set(lock RESOURCE_LOCK ${ARG_LOCK})
  endif()
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${name} ENVIRONMENT "ZV_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
               ENVIRONMENT_MODIFICATION "ZV_BINARY_DIR=set:${CMAKE_BINARY_DIR}" ${lock})
endfunction()

# zv_test_build(<target> [NO_UNITY]): how test code compiles: its optimization, the tests'
# precompiled headers and the unity build below.
function(zv_test_build target)
  cmake_parse_arguments(ARG "NO_UNITY" "" "" ${ARGN})
  # Test code is optimized less than the program: -O2 costs a third more compiler time on a test
  # unit than -O1, and the time a test takes is spent in the libraries it calls.
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O1>)
  if(ZV_PCH)
    if(NOT TARGET zv_test_pch)
      file(WRITE ${CMAKE_BINARY_DIR}/zv_test_pch.cpp "// The unit the tests' precompiled headers are built with.\n")
      add_library(zv_test_pch OBJECT ${CMAKE_BINARY_DIR}/zv_test_pch.cpp)
      target_compile_options(zv_test_pch PRIVATE ${ZV_WARNINGS})
      target_compile_definitions(zv_test_pch PRIVATE CPPHTTPLIB_OPENSSL_SUPPORT)
      target_link_libraries(zv_test_pch PRIVATE nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog
        GTest::gmock GTest::gtest)
      target_precompile_headers(zv_test_pch PRIVATE ${ZV_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
    endif()
    target_precompile_headers(${target} REUSE_FROM zv_test_pch)
  endif()
  if(NOT ARG_NO_UNITY)
    zv_unity(${target} ${CMAKE_SOURCE_DIR}/tests)
  endif()
endfunction()

# zv_unity(<target> <root>): the target's sources batched into unity files of a few sources each
# (ZV_UNITY), always, so a clash of two files' local names shows in every build. A source marked
# SKIP_UNITY_BUILD_INCLUSION in its folder's CMakeLists.txt compiles alone; so do one with compile
# options or definitions of its own and one outside <root>, the folder on the include path the
# unity files name their sources from.
option(ZV_UNITY "Compile libraries and test executables as unity builds" ON)
set(ZV_UNITY_BATCH 8 CACHE STRING "Sources per unity unit")
function(zv_unity target root)
  if(NOT ZV_UNITY)
    return()
  endif()
  # At the end of the folder's CMakeLists.txt, once its SKIP_UNITY_BUILD_INCLUSION marks are set.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL zv_unity_sources [[${target}]] [[${root}]])")
  # A unity unit includes its sources, so GCC takes each file's anonymous-namespace types for
  # types of a header and warns about every class of the file that holds one.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()

# The unity files include their sources by paths relative to <root> (on the target's include
# path), so they read the same in every checkout and ccache shares them between build folders.
function(zv_unity_sources target root)
  get_target_property(srcs ${target} SOURCES)
  set(batched "")
  set(files "")
  set(body "")
  set(n 0)
  set(k 0)
  foreach(src IN LISTS srcs ITEMS __end__)
    set(flush OFF)
    if(src STREQUAL "__end__")
      set(flush ON)
    else()
      get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      get_source_file_property(skip ${src} SKIP_UNITY_BUILD_INCLUSION)
      # A source with flags of its own keeps them by compiling alone.
      get_source_file_property(own_options ${src} COMPILE_OPTIONS)
      get_source_file_property(own_definitions ${src} COMPILE_DEFINITIONS)
      if(own_options OR own_definitions)
        set(skip ON)
      endif()
      file(RELATIVE_PATH rel ${root} ${abs})
      if(NOT abs MATCHES "\\.cpp$" OR skip OR rel MATCHES "^\\.\\.")
        continue()
      endif()
      string(APPEND body "#include \"${rel}\"\n")
      list(APPEND batched ${src})
      math(EXPR n "${n} + 1")
      if(n EQUAL ZV_UNITY_BATCH)
        set(flush ON)
      endif()
    endif()
    if(flush AND n GREATER 0)
      set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_unity/unity_${k}.cpp)
      set(body "// Generated: one unit of ${target}'s unity build.\n${body}")
      set(old "")
      if(EXISTS ${file})
        file(READ ${file} old)
      endif()
      if(NOT old STREQUAL body)
        file(WRITE ${file} "${body}")
      endif()
      list(APPEND files ${file})
      set(body "")
      set(n 0)
      math(EXPR k "${k} + 1")
    endif()
  endforeach()
  if(files)
    # Taken out of this target only: another target may compile the same source on its own.
    list(REMOVE_ITEM srcs ${batched})
    set_property(TARGET ${target} PROPERTY SOURCES ${srcs} ${files})
  endif()
endfunction()
