target_sources(dataengine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/gateway_core_wrapper.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gateway_core_init.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gateway_core_signals.cpp
  ${CMAKE_CURRENT_LIST_DIR}/facade_transfer_owner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mysqladmin_password_linux.cpp
)
