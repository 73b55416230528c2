# Room core/engines/: the engine adapters, one per driver kind, between the manager and the drivers
# and sources (fieldbus/, sources/); the database engines' records and the grouping look-ups. They
# may use common/, platform/, fieldbus/, sources/ and transport/.
target_sources(dataengine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/bacnet_engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/co3p_engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fcbus_engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/modbus_engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/protocol104_engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/web_engine.cpp
)
