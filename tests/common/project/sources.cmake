# test sources of this folder: target_sources(<binary> PRIVATE ${CMAKE_CURRENT_LIST_DIR}/x_test.cpp)
