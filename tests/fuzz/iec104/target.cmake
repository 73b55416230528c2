qor_add_fuzz_target(iec104 SOURCES ${CMAKE_CURRENT_LIST_DIR}/iec104_fuzz.cpp LIBS dataengine SEEDS ${CMAKE_CURRENT_LIST_DIR}/seeds)
