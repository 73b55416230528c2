qor_add_fuzz_target(modbus_rtu SOURCES ${CMAKE_CURRENT_LIST_DIR}/modbus_rtu_fuzz.cpp LIBS dataengine SEEDS ${CMAKE_CURRENT_LIST_DIR}/seeds)
