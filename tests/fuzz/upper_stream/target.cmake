qor_add_fuzz_target(upper_stream SOURCES ${CMAKE_CURRENT_LIST_DIR}/upper_stream_fuzz.cpp LIBS dataengine SEEDS ${CMAKE_CURRENT_LIST_DIR}/seeds)
