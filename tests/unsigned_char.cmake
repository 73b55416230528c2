# The text and package code once more with char unsigned, as compilers make it on ARM Linux, and
# the tests of those texts run against it (unsigned_char_tests, ctest names "UnsignedChar.*").
# The copies are built from the sources of the libraries themselves, so nothing is left out.
function(qor_unsigned_char_copy name original)
  get_target_property(sources ${original} SOURCES)
  get_target_property(folder ${original} SOURCE_DIR)
  list(TRANSFORM sources PREPEND "${folder}/" REGEX "^[^/]")
  add_library(${name} STATIC EXCLUDE_FROM_ALL ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PUBLIC -funsigned-char)
endfunction()

qor_unsigned_char_copy(platform_unsigned_char platform)
target_link_libraries(platform_unsigned_char PUBLIC Threads::Threads PRIVATE qor_warnings
  PkgConfig::JSONCPP PkgConfig::CURL PkgConfig::ODBC)
qor_unsigned_char_copy(common_unsigned_char common)
target_link_libraries(common_unsigned_char PUBLIC platform_unsigned_char PRIVATE qor_warnings
  PkgConfig::SQLCIPHER PkgConfig::MARIADB PkgConfig::JSONCPP PkgConfig::RABBITMQ PkgConfig::HIREDIS)

add_executable(unsigned_char_tests
  ${CMAKE_CURRENT_LIST_DIR}/support/test_env.cpp
  ${CMAKE_CURRENT_LIST_DIR}/support/sqlcipher_cli.cpp
  ${CMAKE_CURRENT_LIST_DIR}/support/project_file_fixture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform/text_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/common/text_functions_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/common/value_text_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/common/db/values_package_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/common/db/realtime_data_text_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/common/project/compact_point_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/common/project/memory_link_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/common/project/data_point_manager_test.cpp
)
# Folders of their own: the same tests of common_tests may run at the same time.
target_compile_definitions(unsigned_char_tests PRIVATE
  QOR_TEST_SCRATCH_ROOT="${CMAKE_BINARY_DIR}/test-scratch/unsigned-char")
target_link_libraries(unsigned_char_tests PRIVATE common_unsigned_char GTest::gtest GTest::gmock GTest::gtest_main
  PkgConfig::JSONCPP qor_warnings)
gtest_discover_tests(unsigned_char_tests TEST_FILTER "-Live*" TEST_PREFIX "UnsignedChar." DISCOVERY_MODE PRE_TEST
  PROPERTIES LABELS unit TIMEOUT 120 ENVIRONMENT "QOR_TEST_SCRATCH=${CMAKE_BINARY_DIR}/test-scratch/unsigned-char")
