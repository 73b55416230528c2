qor_add_fuzz_target(co3p SOURCES ${CMAKE_CURRENT_LIST_DIR}/co3p_fuzz.cpp LIBS dataengine SEEDS ${CMAKE_CURRENT_LIST_DIR}/seeds)
