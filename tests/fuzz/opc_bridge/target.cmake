qor_add_fuzz_target(opc_bridge SOURCES ${CMAKE_CURRENT_LIST_DIR}/opc_bridge_fuzz.cpp LIBS platform PkgConfig::JSONCPP SEEDS ${CMAKE_CURRENT_LIST_DIR}/seeds)
