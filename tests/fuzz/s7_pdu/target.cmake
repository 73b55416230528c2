qor_add_fuzz_target(s7_pdu SOURCES ${CMAKE_CURRENT_LIST_DIR}/s7_pdu_fuzz.cpp LIBS platform SEEDS ${CMAKE_CURRENT_LIST_DIR}/seeds)
