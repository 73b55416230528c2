# qorLogicParser: its functions and the real program, run through a symbolic link in a scratch folder.
qor_add_test_binary(logicparser_tests
  SOURCES
    logicparser/logic_parser_test.cpp
  LIBS logicparser test_support_db)
target_compile_definitions(logicparser_tests PRIVATE
  QOR_TEST_PLUGIN_DIR="${CMAKE_BINARY_DIR}/test-plugins"
  QOR_PARSER_BINARY="$<TARGET_FILE:qorLogicParser>")
add_dependencies(logicparser_tests qorLogicParser ${QOR_SAMPLE_PLUGINS})
