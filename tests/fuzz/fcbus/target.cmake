qor_add_fuzz_target(fcbus SOURCES ${CMAKE_CURRENT_LIST_DIR}/fcbus_fuzz.cpp LIBS dataengine SEEDS ${CMAKE_CURRENT_LIST_DIR}/seeds)
