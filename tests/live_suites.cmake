# What each live suite shares with other tests, as ctest resource locks (see tests/CMakeLists.txt).
#
#   qor_live_suite(<suite> [lock…])
#
# A listed suite with no locks runs beside anything. A lock names one machine-wide thing:
#   <lock>          the suite uses it alone: reads, clears or changes it (e.g. a queue it consumes)
#   <lock>/shared   the suite uses it beside other shared users and only keeps away from the users
#                   that take it alone (e.g. a program that only publishes to a queue)
#   SERIAL          the suite runs alone (it changes something every live test relies on: the
#                   shared accounts, or it stops and starts a server)
# The locks in use:
#   db_<name>            a database of a fixed name that the suite's tests (or several suites) share.
#                        The shared fixtures' test databases (dbtest::kTestDb, the history and
#                        manager fixtures) are per test (testenv::DatabaseName) and need no lock.
#   fixed_dbs            the fixed databases of the schema (qorlog, zaftdata, Zaft_user): dropped by
#                        a test that built them; /shared for programs and fixtures that build them
#   accounts             sets passwords of the schema's shared MySQL accounts (qorcore, qorlogic…);
#                        /shared for tests that log in with them or build the schema
#   redis_realtime_data  the programs' fixed Redis keys realtime_data, realtime_data_update_time:
#                        reading them; /shared for writing them only
#   broker_queues        the programs' fixed queues (rtdata_pv, rtdata_warning, *_point_command…):
#                        sending commands or reading what a program publishes; /shared for a
#                        program that only consumes its command queues and publishes
#   port_<n>             a fixed port: 102 (S7), 47808 (BACnet/IP with broadcasts on 127.255.255.255),
#                        2404 (IEC 104: the stations listen on addresses of their suite's own;
#                        port_2404_at_<address> where suites share one), 3456 (file transfer: the
#                        programs under test listen on an address of their test's own,
#                        e2e::DownloadBindAddress, and take it /shared; a listener on all addresses
#                        takes it alone)
set_property(GLOBAL PROPERTY QOR_LIVE_SUITES "")

function(qor_live_suite suite)
  set_property(GLOBAL APPEND PROPERTY QOR_LIVE_SUITES ${suite})
  set_property(GLOBAL PROPERTY QOR_LIVE_LOCKS_${suite} "${ARGN}")
endfunction()

# A program of the installation started as a child process (qorcore, qorlogic, the S7 core…): it
# builds the schema, logs in with the shared accounts, writes the Redis keys, consumes its command
# queues, publishes values and serves file transfer on port 3456 of its test's address.
set(QOR_PROGRAM fixed_dbs/shared accounts/shared redis_realtime_data/shared broker_queues/shared port_3456/shared)

# common
qor_live_suite(LiveAccessContainer db_qortest_users fixed_dbs)
qor_live_suite(LiveCommonRecords)
qor_live_suite(LiveDatabaseSession db_qortest_nouser)
qor_live_suite(LiveDebugLog)
qor_live_suite(LiveHistoryTables)
qor_live_suite(LiveHousekeeping)
qor_live_suite(LivePointValueBuffer)
qor_live_suite(LiveRealTimeInput)
qor_live_suite(LiveRealTimeOutput)
qor_live_suite(LiveRealTimePerKind)
qor_live_suite(LiveRedis redis_qor_test)
qor_live_suite(LiveRedisAuth)
qor_live_suite(LiveReportTables)
qor_live_suite(LiveSchema SERIAL)
qor_live_suite(LiveUnit01)
qor_live_suite(LiveWarningRecords)
qor_live_suite(LiveServers)
qor_live_suite(LiveServiceTest)

# dataengine, in process
qor_live_suite(LiveBacnetClient port_47808)
qor_live_suite(LiveBacnetDatalink port_47808)
qor_live_suite(LiveBacnetPeer port_47808)
qor_live_suite(LiveBacnetPortOwner port_47808)
qor_live_suite(LiveCoreCycle db_qortest_coreobject fixed_dbs/shared accounts/shared redis_realtime_data broker_queues)
qor_live_suite(LiveCoreObject db_qortest_coreobject fixed_dbs/shared accounts/shared broker_queues)
qor_live_suite(LiveDtuModem)
qor_live_suite(LiveDtuSender)
qor_live_suite(LiveHistoryWriters redis_realtime_data/shared)
qor_live_suite(LiveManagerBacnet port_47808)
qor_live_suite(LiveManagerCO3PFC)
qor_live_suite(LiveManagerExit broker_queues)
qor_live_suite(LiveManagerIec104)
qor_live_suite(LiveManagerIo redis_realtime_data broker_queues)
qor_live_suite(LiveInputRewrite db_qortest_dlmanager_rewrite redis_realtime_data broker_queues)
qor_live_suite(LiveManagerModbus)
qor_live_suite(LiveManagerOpc)
qor_live_suite(LiveManagerPointBuffer)
qor_live_suite(LiveManagerRecords)
qor_live_suite(LiveManagerRedis redis_realtime_data/shared broker_queues)
qor_live_suite(LiveManagerSettings redis_realtime_data/shared broker_queues)
qor_live_suite(LiveManagerThreads redis_realtime_data/shared broker_queues)
qor_live_suite(LiveMysqladminPassword db_qortest_mya)
qor_live_suite(LiveMysqlSource db_qortest_mysqlsrc)
qor_live_suite(LiveRabbitMQ SERIAL)  # restarts the broker's application
qor_live_suite(LiveRealTimePublication db_qortest_rtpv redis_realtime_data broker_queues)
qor_live_suite(LiveRecordThread)
qor_live_suite(LiveS7Driver db_qortest_s7driver port_102)
qor_live_suite(LiveS7Refusal db_qortest_s7driver port_102)
qor_live_suite(LiveSqlServerViaMariaDb db_qortest_sqlsrv_odbc)
qor_live_suite(LiveWarningScan broker_queues)
qor_live_suite(LiveWrapperCycleTest db_qortest_wrapper fixed_dbs/shared accounts/shared redis_realtime_data/shared port_3456)
qor_live_suite(LiveWrapperTest db_qortest_wrapper fixed_dbs/shared accounts/shared redis_realtime_data/shared port_3456)
qor_live_suite(LiveZaftDataAccess db_qortest_facade)

# dataengine, the programs
qor_live_suite(LiveQorcoreAllKindsTest ${QOR_PROGRAM} redis_realtime_data port_2404_at_127.0.104.2 port_47808)
qor_live_suite(LiveQorcoreBacnetTest ${QOR_PROGRAM} redis_realtime_data port_47808 broker_queues)
qor_live_suite(LiveQorcoreCO3PFCTest ${QOR_PROGRAM} redis_realtime_data broker_queues)
qor_live_suite(LiveQorcoreDatabaseTest ${QOR_PROGRAM})
qor_live_suite(LiveQorcoreDeepJsonTest ${QOR_PROGRAM})
qor_live_suite(LiveQorcoreDtuTest ${QOR_PROGRAM} accounts broker_queues)
qor_live_suite(LiveQorcoreHostilePeerTest ${QOR_PROGRAM})
qor_live_suite(LiveQorcoreIec104Test ${QOR_PROGRAM} redis_realtime_data port_2404_at_127.0.104.2 broker_queues)
qor_live_suite(LiveQorcoreModbusTest ${QOR_PROGRAM} redis_realtime_data broker_queues)
qor_live_suite(LiveQorcoreOpcTest ${QOR_PROGRAM} redis_realtime_data broker_queues)
qor_live_suite(LiveQorcoreProgramTest ${QOR_PROGRAM} redis_realtime_data broker_queues)
qor_live_suite(LiveQorcoreSilentPeerTest ${QOR_PROGRAM})
qor_live_suite(LiveQorcoreOpcStartTest db_qore2e_opcstart ${QOR_PROGRAM})
qor_live_suite(LiveQorcoreSupervisorTest db_qore2e_supervisor ${QOR_PROGRAM})
qor_live_suite(LiveQorcoreValuesTest ${QOR_PROGRAM} redis_realtime_data accounts broker_queues)
qor_live_suite(LiveQorcoreWebTest ${QOR_PROGRAM} broker_queues)
qor_live_suite(LiveUpperLinkProgramTest ${QOR_PROGRAM} broker_queues)

# logicengine and logicparser (db_qorlogic_test_access: the default database of logictest's fixture)
qor_live_suite(LiveEngineWrapperTest db_qorlogic_test_engine)
qor_live_suite(LiveLogicAssemblyTest db_qorlogic_test_assembly)
qor_live_suite(LiveLogicCommandQueueTest SERIAL)  # restarts the broker's application
qor_live_suite(LiveLogicDataAccessTest db_qorlogic_test_data_access broker_queues)
qor_live_suite(LiveLogicCoreStatusTest db_qorlogic_test_settings)
qor_live_suite(LiveLogicSettingsTest db_qorlogic_test_settings)
qor_live_suite(LiveLogicEndToEndTest db_qorlogic_test_e2e ${QOR_PROGRAM} fixed_dbs redis_realtime_data broker_queues)
qor_live_suite(LiveLogicRuntimeEndToEndTest db_qorlogic_test_e2e ${QOR_PROGRAM} fixed_dbs redis_realtime_data broker_queues)
qor_live_suite(LiveLogicEngineCoreTest db_qorlogic_test_access)
qor_live_suite(LiveLogicHistoryTest db_qorlogic_test_store)
qor_live_suite(LiveLogicStoreTest db_qorlogic_test_store)
qor_live_suite(LiveLogicParserTest fixed_dbs)
qor_live_suite(LiveLogicRealTimeTest db_qorlogic_test_access)
qor_live_suite(LiveLogicRecordsTest db_qorlogic_test_access)
qor_live_suite(LiveLogicScheduleTest db_qorlogic_test_schedule fixed_dbs)
qor_live_suite(LiveLogicScheduleWorkerTest db_qorlogic_test_worker fixed_dbs)
qor_live_suite(LiveLogicSessionTest db_qorlogic_test_access)
qor_live_suite(LiveQorlogicFaultTest db_qorlogic_test_fault ${QOR_PROGRAM} broker_queues)
qor_live_suite(LiveQorlogicProgramTest db_qorlogic_test_program ${QOR_PROGRAM} broker_queues)
qor_live_suite(LiveNewStrategyWalkTest db_qorlogic_test_walk ${QOR_PROGRAM} broker_queues)

# S7 and the tools
qor_live_suite(LiveQorS7Test db_qor_s7_test_live port_102)
qor_live_suite(LiveS7CopiesTest db_qore2e_s7copies ${QOR_PROGRAM} port_102)
qor_live_suite(LiveS7DbAccess db_qortest_s7engine fixed_dbs/shared)
qor_live_suite(LiveS7Edition db_qortest_s7edition port_102 fixed_dbs/shared)
qor_live_suite(LiveS7EngineTest db_qortest_s7core port_102 fixed_dbs/shared)
# Two controllers on 127.0.0.2/3:102, one answering badly (no database).
qor_live_suite(LiveS7Link port_102)

# Writes the ctest script that gives every discovered live test the locks of its suite (RUN_SERIAL
# when the suite is not listed). <lock>/shared becomes a lock of the test's own, which every test
# that holds <lock> alone also holds: users that share run side by side, also within one suite.
function(qor_write_live_locks)
  get_property(binaries GLOBAL PROPERTY QOR_TEST_BINARIES)
  get_property(suites GLOBAL PROPERTY QOR_LIVE_SUITES)
  set(script "# Written by tests/live_suites.cmake: the locks of the live tests.\n")
  string(APPEND script "set(_qor_binaries \"${binaries}\")\n")
  foreach(suite IN LISTS suites)
    get_property(locks GLOBAL PROPERTY QOR_LIVE_LOCKS_${suite})
    set(alone "")
    set(shared "")
    foreach(lock IN LISTS locks)
      if(lock STREQUAL "SERIAL")
        string(APPEND script "set(_qor_serial_${suite} ON)\n")
      elseif(lock MATCHES "^(.+)/shared$")
        list(APPEND shared ${CMAKE_MATCH_1})
      else()
        list(APPEND alone ${lock})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES alone)
    list(REMOVE_DUPLICATES shared)
    string(APPEND script "set(_qor_alone_${suite} \"${alone}\")\nset(_qor_shared_${suite} \"${shared}\")\n")
  endforeach()
  string(APPEND script [=[
set(_qor_tests "")
set(_qor_n 0)
foreach(_bin IN LISTS _qor_binaries)
  foreach(_test IN LISTS ${_bin}_LIVE_TESTS)
    math(EXPR _qor_n "${_qor_n} + 1")
    string(REGEX REPLACE "^([^/.]*/)?([^/.]+)\\..*$" "\\2" _suite "${_test}")
    list(APPEND _qor_tests "${_test}")
    set(_qor_suite_${_qor_n} ${_suite})
    foreach(_res IN LISTS _qor_shared_${_suite})
      list(APPEND _qor_sharers_${_res} "${_res}/${_qor_n}")
    endforeach()
  endforeach()
endforeach()
set(_qor_n 0)
foreach(_test IN LISTS _qor_tests)
  math(EXPR _qor_n "${_qor_n} + 1")
  set(_suite ${_qor_suite_${_qor_n}})
  if(NOT DEFINED _qor_alone_${_suite} OR _qor_serial_${_suite})
    set_tests_properties("${_test}" PROPERTIES RUN_SERIAL ON)
    continue()
  endif()
  set(_locks "")
  foreach(_res IN LISTS _qor_alone_${_suite})
    list(APPEND _locks ${_res} ${_qor_sharers_${_res}})
  endforeach()
  foreach(_res IN LISTS _qor_shared_${_suite})
    list(APPEND _locks "${_res}/${_qor_n}")
  endforeach()
  list(REMOVE_DUPLICATES _locks)
  if(_locks)
    set_tests_properties("${_test}" PROPERTIES RESOURCE_LOCK "${_locks}")
  endif()
endforeach()
]=])
  file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/live_locks.cmake" "${script}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${CMAKE_CURRENT_BINARY_DIR}/live_locks.cmake")
endfunction()
