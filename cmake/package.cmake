# Test files of a package compiled together as one unit (see qf_package); 1 compiles each test file alone.
set(QF_TEST_UNITY_BATCH 6 CACHE STRING "Test files per unity unit of a package's test executable")

# qf_package(<target> [DEPS <targets...>] [TEST_DEPS <targets...>] [SHARDS <n>] [FOLDERS <dirs...>])
#
# Declares the package in the current directory: a library <target> (of QF_LIBRARY_KIND) of every
# *.cpp that is not a test, and, when *_test.cpp files exist, one GoogleTest executable <target>_test registered
# with CTest (as <n> tests <target>_0 ... each running its share of the cases, when SHARDS is
# given, so a long suite runs in parallel and within the time limit). Include paths are rooted at the package's parent directory, so code includes
# "repo/repo.h", "base/status.h" and so on. FOLDERS names sub-folders whose sources belong to the same
# package (a big package kept in folders by subsystem; they include "lake/sql/plan.h" and so on).
function(qf_package target)
  cmake_parse_arguments(P "" "SHARDS" "DEPS;TEST_DEPS;FOLDERS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(folder IN LISTS P_FOLDERS)
    file(GLOB folder_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
    list(APPEND all_sources ${folder_sources})
  endforeach()
  set(lib_sources "")
  set(test_sources "")
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  get_filename_component(parent ${CMAKE_CURRENT_SOURCE_DIR} DIRECTORY)
  if(lib_sources)
    add_library(${target} ${QF_LIBRARY_KIND} ${lib_sources})
    target_include_directories(${target} PUBLIC ${parent})
    target_link_libraries(${target} PUBLIC ${P_DEPS})
  else()
    # Header-only (or not yet written) package.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${parent})
    target_link_libraries(${target} INTERFACE ${P_DEPS})
  endif()
  if(test_sources)
    add_executable(${target}_test ${test_sources})
    target_link_libraries(${target}_test PRIVATE ${target} ${P_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    # The test files of a package are compiled a few at a time as one unit: each file emits the same inline
    # code of GoogleTest, the JSON library, the standard library and our headers again, which is most of
    # its compile time. Batches of QF_TEST_UNITY_BATCH keep enough units to use two cores and the memory of
    # one compiler in bounds. A file that cannot share a unit sets SKIP_UNITY_BUILD_INCLUSION.
    if(QF_TEST_UNITY_BATCH GREATER 1)
      set_target_properties(${target}_test PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QF_TEST_UNITY_BATCH})
    endif()
    if(P_SHARDS GREATER 1)
      math(EXPR last "${P_SHARDS} - 1")
      foreach(i RANGE ${last})
        add_test(NAME ${target}_${i} COMMAND ${target}_test)
        set_tests_properties(${target}_${i} PROPERTIES TIMEOUT 900
          ENVIRONMENT "QF_SOURCE_DIR=${CMAKE_SOURCE_DIR};GTEST_TOTAL_SHARDS=${P_SHARDS};GTEST_SHARD_INDEX=${i}")
      endforeach()
    else()
      add_test(NAME ${target} COMMAND ${target}_test)
      set_tests_properties(${target} PROPERTIES TIMEOUT 900
        ENVIRONMENT "QF_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
    endif()
  endif()
endfunction()
