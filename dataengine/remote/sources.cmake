target_sources(dataengine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/network_comm.cpp
)
