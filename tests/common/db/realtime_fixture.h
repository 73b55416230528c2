#pragma once
// Fixture of the real-time table tests: the tests' own database with the real-time tables that the
// schema creates, a real-time access object on it whose chosen statements can be made to fail, a
// recording publisher, and a fake clock (for the hourly error file and the read times).
#include <gtest/gtest.h>
#include <json/json.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/db/message_publisher.h"
#include "common/db/realtime_db_access.h"
#include "common/db/schema/schema_plan.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "tests/common/db/live_db_fixture.h"

namespace dbtest {

using Package = std::array<std::string, 6>;

class CRecordingPublisher : public IMessagePublisher {
 public:
  bool AddPackage(std::string queue, std::string field1, std::string field2, std::string field3, std::string field4,
                  std::string field5) override {
    packages.push_back({queue, field1, field2, field3, field4, field5});
    return true;
  }
  bool AddPackageW(std::wstring queue, std::wstring field1, std::wstring field2, std::wstring field3,
                   std::wstring field4, std::wstring field5) override {
    using platform::text::WideToUtf8;
    return AddPackage(WideToUtf8(queue), WideToUtf8(field1), WideToUtf8(field2), WideToUtf8(field3),
                      WideToUtf8(field4), WideToUtf8(field5));
  }
  std::vector<Package> packages;
};

// Statements that begin with failPrefix fail without reaching the server (the connection stays as
// it was), as a commit refused by the server would.
class CFaultyRealTimeAccess : public Zaftdatalink::CRealTimeDBAccess {
 public:
  std::string failPrefix;

 protected:
  bool RunStatement(const std::string& sql) override {
    if (!failPrefix.empty() && sql.rfind(failPrefix, 0) == 0) return false;
    return CRealTimeDBAccess::RunStatement(sql);
  }
};

class LiveRealTimeDbTest : public LiveDbTest {
 protected:
  static constexpr int kYear = 2031, kMonth = 5, kDay = 6, kHour = 10;

  void SetUp() override {
    LiveDbTest::SetUp();
    if (HasFatalFailure()) return;
    platform::time::SetClock(&m_clock);
    // The schema's own statements for every real-time table; nothing else of the schema.
    schema::PlanOptions options;
    options.database = kTestDb;
    options.escape = [this](const std::string& text) { return m_admin.EscapeString(text); };
    for (const auto build : {schema::BuildCreateDatabasePlan, schema::BuildUpdateSchemaPlan}) {
      for (const schema::StatementGroup& group : build(options)) {
        for (const schema::PlannedStatement& statement : group.statements) {
          if (statement.sql.find("`realtimedata_") != std::string::npos) Admin(statement.sql);
        }
      }
    }
    ASSERT_TRUE(ConnectToTestDb(m_access));
    m_access.SetPublisher(&m_publisher);
  }

  static std::string Table(const std::string& name) { return std::string(kTestDb) + "." + name; }

  // Rows of a table as text, ordered by point name.
  std::vector<std::vector<std::string>> TableRows(const std::string& name, const std::string& columns) {
    return AdminRows("select " + columns + " from " + Table(name) + " order by cast(pointname as binary)");
  }

  // INSERT statements the access object's connection has sent so far.
  long long InsertStatements() {
    CQueryResult result;
    EXPECT_TRUE(m_access.Query("show session status like 'Com_insert'", result));
    return result.Next() ? std::atoll(result.Text(1).c_str()) : -1;
  }

  std::string ErrorLog() const { return HourlyErrorFile(kYear, kMonth, kDay, kHour); }
  void ClearErrorLog() const {
    platform::files::WriteWholeFile(
        m_folder + platform::text::Format("/log/core_err_%d_%02d_%02d_Hour%02d.log", kYear, kMonth, kDay, kHour), "");
  }

  static Zaftdatalink::CRealTimeDataEntry Row(const std::string& name, const std::wstring& value,
                                              const SystemTime& time = platform::time::MakeSystemTime(2024, 3, 5, 7, 8,
                                                                                                      9)) {
    return Zaftdatalink::CRealTimeDataEntry(time, name, value);
  }

  // The JSON of a "rtdata_pv" package, parsed.
  static Json::Value PackageJson(const Package& package) {
    Json::Value root;
    Json::Reader reader;
    EXPECT_TRUE(reader.parse(package[1], root)) << package[1];
    return root;
  }

  platform::time::FakeClock m_clock{platform::time::MakeSystemTime(kYear, kMonth, kDay, kHour, 15, 0)};
  CFaultyRealTimeAccess m_access;
  CRecordingPublisher m_publisher;
};

}  // namespace dbtest
