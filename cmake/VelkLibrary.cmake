# velk_add_library(NAME SOURCES...): a static library with public headers under include/,
# a velk:: alias and an install rule.
function(velk_add_library name)
  add_library(${name} STATIC ${ARGN})
  add_library(velk::${name} ALIAS ${name})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${name} PRIVATE $<BUILD_INTERFACE:velk_warnings>)
  set_target_properties(${name} PROPERTIES EXPORT_NAME ${name})
  if(VELK_INSTALL)
    install(TARGETS ${name} EXPORT velkTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
    install(DIRECTORY include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  endif()
endfunction()

# velk_add_test(NAME SOURCES... LIBS ...): one GoogleTest executable, its cases registered
# with CTest under NAME. as a prefix.
function(velk_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name}_test ${T_SOURCES})
  target_link_libraries(${name}_test PRIVATE ${T_LIBS} velk::test_support GTest::gtest_main velk_warnings)
  gtest_discover_tests(${name}_test TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    PROPERTIES ENVIRONMENT "VELK_INDEXER_BIN=$<TARGET_FILE:velk_indexer>")
endfunction()
