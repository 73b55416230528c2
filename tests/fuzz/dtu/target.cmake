qor_add_fuzz_target(dtu SOURCES ${CMAKE_CURRENT_LIST_DIR}/dtu_fuzz.cpp LIBS dataengine SEEDS ${CMAKE_CURRENT_LIST_DIR}/seeds)
