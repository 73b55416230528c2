// The per-kind input and output tables of the outside collectors, against the MariaDB server of
// scripts/services.sh, in the form the schema creates them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/db/realtime_db_access.h"
#include "platform/text/text.h"
#include "tests/common/db/realtime_fixture.h"

namespace {

using Zaftdatalink::CRealTimeDataEntry;
using Zaftdatalink::CRealTimeDBAccess;
using ValueSet = CRealTimeDBAccess::ValueSet;
using TextRows = std::vector<std::vector<std::string>>;

// One row of the table below: the kind's name, which also completes its table names, its reader
// and writer as member pointers, and the words its writer logs on failure. The tests run the same
// steps through these pointers for each kind.
struct Kind {
  const char* kind;
  bool (CRealTimeDBAccess::*read)(ValueSet&);
  bool (CRealTimeDBAccess::*write)(const CRealTimeDataEntry&);
  const char* logContext;
};

// Stringizing gives the table suffix and pasting gives the method names, so a kind without its own
// reader or writer doesn't compile. The log words are passed separately because they can differ
// from the table name: bacnetpy logs as bacnet_py.
#define QOR_KIND(k, context) \
  Kind { #k, &CRealTimeDBAccess::ReadRealTimeData_Input_##k, &CRealTimeDBAccess::WriteRealTimeData_Output_##k, context }

const Kind kKinds[] = {
    QOR_KIND(siemense_tcp, "update realtimedata_output_siemense_tcp err"),
    QOR_KIND(core_station, "update realtimedata_output_core_station err"),
    QOR_KIND(knx, "update realtimedata_output_knx err"),
    QOR_KIND(dlt645, "update realtimedata_output_dlt645 err"),
    QOR_KIND(modbus_equipment, "update realtimedata_output_modbus_equipment err"),
    QOR_KIND(bacnetpy, "update realtimedata_output_bacnet_py err"),
    QOR_KIND(opcua, "update realtimedata_output_opcua err"),
    QOR_KIND(obix, "update realtimedata_output_obix err"),
    QOR_KIND(logix, "update realtimedata_output_logix err"),
    QOR_KIND(abslc, "update realtimedata_output_abslc err"),
    QOR_KIND(MitsublishPLC, "update realtimedata_output_MitsublishPLC err"),
    QOR_KIND(MQTTEquipment, "update realtimedata_output_MQTTEquipment err"),
    QOR_KIND(dcim, "update realtimedata_output_dcim err"),
    QOR_KIND(moxa_tcp_server, "update realtimedata_output_moxa_tcp_server err"),
    QOR_KIND(persagy_controller, "update realtimedata_output_persagy_controller err"),
    QOR_KIND(thirdparty, "update realtimedata_output_thirdparty err"),
};

#undef QOR_KIND

class LiveRealTimePerKind : public dbtest::LiveRealTimeDbTest {
 protected:
  static std::string InputTable(const Kind& k) { return Table(std::string("realtimedata_input_") + k.kind); }
  static std::string OutputTable(const Kind& k) { return Table(std::string("realtimedata_output_") + k.kind); }
};

TEST_F(LiveRealTimePerKind, EveryKindReadsItsInputTable) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.kind);
    // The entry present beforehand shows that a reader appends to the set and doesn't clear it.
    ValueSet values{{L"kept", L"k"}};
    EXPECT_FALSE((m_access.*k.read)(values));  // empty table
    EXPECT_EQ(values.size(), 1u);

    // The value passes two levels of escaping. The four backslashes in the source are two in the
    // SQL and one in the table, and the doubled quote is stored as one. The kind inside the first
    // name shows that the reader went to its own table and not to another kind's. B has an empty
    // value, which must come back as a row.
    Admin("insert into " + InputTable(k) +
          " (pointname, pointvalue) values ('A_" + k.kind + "', 'it''s \\\\ \xE6\xB8\xA9'), ('B', '')");
    ASSERT_TRUE((m_access.*k.read)(values));
    // The order of the rows isn't relied on, so they are sorted here; the kept entry stays in
    // front because sorting starts after it.
    std::sort(values.begin() + 1, values.end());
    EXPECT_EQ(values, (ValueSet{{L"kept", L"k"},
                                {platform::text::Utf8ToWide(std::string("A_") + k.kind), L"it's \\ \u6E29"},
                                {L"B", L""}}));
    // The rows stay for the collector.
    EXPECT_EQ(AdminValue("select count(*) from " + InputTable(k)), "2");
  }
}

TEST_F(LiveRealTimePerKind, EveryKindWriterPutsAndReplacesRequests) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.kind);
    EXPECT_TRUE((m_access.*k.write)(Row("P1", L"1")));
    // A quote and a backslash in the value check the writer's escaping.
    EXPECT_TRUE((m_access.*k.write)(Row("P2", L"a'b\\c")));
    EXPECT_TRUE((m_access.*k.write)(Row("P1", L"\u6E29 2")));  // replaces the pending request
    // Two rows after three writes: the second P1 replaced the first and left P2 alone.
    EXPECT_EQ(AdminRows("select pointname, pointvalue from " + OutputTable(k) + " order by pointname"),
              (TextRows{{"P1", "\xE6\xB8\xA9 2"}, {"P2", "a'b\\c"}}));

    // Without its table the request fails with one line in the kind's words.
    Admin("drop table " + OutputTable(k));
    // Emptied so that the line count below covers just the failing write. The table can be dropped
    // because each kind has its own and the loop doesn't return to it.
    ClearErrorLog();
    EXPECT_FALSE((m_access.*k.write)(Row("P1", L"1")));
    const std::string log = ErrorLog();
    // A single line break means that a write trying more than one statement still reports the
    // failure once.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    // The opening "(Table '" belongs to the server's message about a missing table, so this also
    // checks that the server's error follows the kind's words.
    EXPECT_NE(log.find(std::string("::") + k.logContext + "(Table '"), std::string::npos) << log;
  }
}

TEST_F(LiveRealTimePerKind, WirelessWriteFailsWithOneLogLine) {
  // The wireless collector keeps its table itself; the schema has none.
  EXPECT_EQ(AdminValue("select count(*) from information_schema.tables where table_schema = '" +
                       std::string(dbtest::kTestDb) + "' and table_name = 'realtimedata_output_wireless'"),
            "0");
  // Without the table the request is refused, and the writer doesn't create it.
  EXPECT_FALSE(m_access.WriteRealTimeData_Output_wireless(Row("W1", L"1")));
  const std::string log = ErrorLog();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  // This writer logs the general words without the kind; the table's name appears through the
  // server's message, checked next.
  EXPECT_NE(log.find("::update realtimedata_output err(Table '"), std::string::npos) << log;
  EXPECT_NE(log.find("realtimedata_output_wireless' doesn't exist)...\r\n"), std::string::npos) << log;

  // Once a collector has created it, requests go there.
  Admin("create table " + Table("realtimedata_output_wireless") +
        " (pointname varchar(255) not null primary key, pointvalue varchar(2560) not null) engine=MEMORY");
  // The second write must replace the first. The primary key on pointname in the table above is
  // what makes the repeated name collide and leaves a single row.
  EXPECT_TRUE(m_access.WriteRealTimeData_Output_wireless(Row("W1", L"1")));
  EXPECT_TRUE(m_access.WriteRealTimeData_Output_wireless(Row("W1", L"2")));
  EXPECT_EQ(AdminRows("select * from " + Table("realtimedata_output_wireless")), (TextRows{{"W1", "2"}}));
}

}  // namespace
