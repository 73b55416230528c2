qor_add_fuzz_target(modbus_tcp SOURCES ${CMAKE_CURRENT_LIST_DIR}/modbus_tcp_fuzz.cpp LIBS dataengine SEEDS ${CMAKE_CURRENT_LIST_DIR}/seeds)
