target_sources(dataengine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/bacnet_ip_datalink.cpp
)
target_sources(dataengine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/bacnet_ctrl.cpp
)
target_sources(dataengine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/repeated_lines.cpp
)
