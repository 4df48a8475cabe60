# Helpers that keep each folder's CMakeLists.txt to a few lines.

set(ZV_WARNINGS -Wall -Wextra)

# zv_library(<name> SOURCES ... DEPS ...): static library zv_<name> for src/<name>.
# Headers are included as "<name>/file.hpp" from src/.
function(zv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(zv_${name} STATIC ${ARG_SOURCES})
  target_include_directories(zv_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(zv_${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${ZV_WARNINGS}>)
  target_link_libraries(zv_${name} PUBLIC ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY ZV_LIBRARIES zv_${name})
endfunction()

# zv_test(<name> SOURCES ... DEPS ... [LOCK <resource>]): one gtest executable, discovered by
# ctest. Tests of executables that name the same LOCK never run at the same time (a browser each
# of them starts, say).
function(zv_test name)
  cmake_parse_arguments(ARG "" "LOCK" "SOURCES;DEPS" ${ARGN})
  add_executable(test_${name} ${ARG_SOURCES})
  target_compile_options(test_${name} PRIVATE ${ZV_WARNINGS})
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} zv_test_support GTest::gmock GTest::gtest_main)
  set(lock "")
  if(ARG_LOCK)
    set(lock RESOURCE_LOCK ${ARG_LOCK})
  endif()
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "ZV_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
               ENVIRONMENT_MODIFICATION "ZV_BINARY_DIR=set:${CMAKE_BINARY_DIR}" ${lock})
endfunction()
