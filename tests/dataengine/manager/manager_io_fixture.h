#pragma once
// Fixtures of the input collection and output dispatch tests: a manager with stand-in engines (the
// test scripts what the Modbus and BACnet engines report), a real-time access that works without a
// server (statements recorded, failures on request), a recording publisher, and a live fixture
// with the real-time tables in a database of these tests' own.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/db/database_session.h"
#include "common/db/message_publisher.h"
#include "common/db/realtime_db_access.h"
#include "common/point/data_point_manager.h"
#include "dataengine/core/manager/datalink_manager.h"
#include "dataengine/transport/com_base.h"
#include "platform/time/clock.h"
#include "tests/dataengine/manager/manager_fixture.h"
#include "tests/support/test_env.h"

namespace mgriotest {

inline const char* const kIoDb = testenv::DatabaseName("qortest_dlmanager_io");  // one per test

using mgrtest::Entries;
using mgrtest::Entry;
using mgrtest::Rows;
using ValueSet = CZAFTDataLinkManager::ValueSet;

// Keeps the values of every "rtdata_pv" package: what each successful write sent.
class CPackageRecorder : public IMessagePublisher {
 public:
  bool AddPackage(std::string queue, std::string field1, std::string, std::string, std::string,
                  std::string) override;
  bool AddPackageW(std::wstring queue, std::wstring field1, std::wstring, std::wstring, std::wstring,
                   std::wstring) override;
  // name -> value of each package, oldest first.
  std::vector<std::map<std::string, std::string>> packages;
};

// Without a connection every statement is recorded and succeeds unless failAll is set; with one,
// statements starting with failPrefix fail and the rest reach the server.
class CScriptedRealTimeAccess : public Zaftdatalink::CRealTimeDBAccess {
 public:
  bool failAll = false;
  std::string failPrefix;
  std::vector<std::string> offlineStatements;

 protected:
  bool RunStatement(const std::string& sql) override;
};

// The manager with stand-in Modbus and BACnet engines and its protected parts reachable.
class CIoManager : public CZAFTDataLinkManager {
 public:
  using CZAFTDataLinkManager::CZAFTDataLinkManager;
  using CZAFTDataLinkManager::ConnectDeepLogicRedis;
  using CZAFTDataLinkManager::m_hasCoreStation;
  using CZAFTDataLinkManager::m_hasKNX;
  using CZAFTDataLinkManager::m_hasSiemensTCP;
  using CZAFTDataLinkManager::m_outputList;
  using CZAFTDataLinkManager::m_settings;

  // Pairs the Modbus engine reports in the next cycles.
  ValueSet modbusPairs;
  std::vector<DriverValueRef> modbusRefs;
  // What the Modbus list tells of its changes; null: it does not tell.
  const DriverValueChanges* modbusChanges = nullptr;
  // Number of pairs the BACnet engine reports in each next cycle, taken from the front (0 when
  // the list is empty).
  std::vector<int> bacnetCounts;

  void GetModbusValueLists(std::vector<const std::vector<DriverValueRef>*>& lists) override;
  void GetBacnetValueSets(ValueSet& values) override;

  // Creates the virtual-point store with these points, as Init does.
  void UseVirtualPoints(const std::vector<DataPointEntry>& points);
  // name -> value of the latest value list.
  std::map<std::string, std::wstring> Latest() const;
};

// A point with parameters (param1 ... in order).
DataPointEntry PointWith(const std::wstring& name, const std::wstring& sourceType,
                         const std::vector<std::wstring>& params = {});

// Console silenced, scratch program folder, fake clock.
class ManagerIoTest : public mgrtest::ManagerTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // A site-mode manager on the points and the access object.
  std::unique_ptr<CIoManager> MakeManager(const std::vector<DataPointEntry>& points,
                                          Zaftdatalink::CRealTimeDBAccess* access, bool siteMode = true);

  platform::time::FakeClock m_clock{platform::time::MakeSystemTime(2031, 5, 6, 10, 15, 0)};
  std::unique_ptr<CDataPointManager> m_points;
};

// With the real-time tables of the schema in m_database (kIoDb) and an access object connected to it.
class LiveManagerIoTest : public ManagerIoTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  void Admin(const std::string& sql);
  Rows AdminRows(const std::string& sql);
  // name -> value rows of a table of m_database, ordered by name.
  Rows NameValues(const std::string& table);

  CDatabaseSeesion m_admin;
  CScriptedRealTimeAccess m_access;
  CPackageRecorder m_publisher;
  // The database of the tables; a test suite may take one of its own before SetUp.
  std::string m_database = kIoDb;
};

}  // namespace mgriotest
