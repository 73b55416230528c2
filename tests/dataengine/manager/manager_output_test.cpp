// Output dispatch of the data-link manager without servers: which write operation each kind
// reaches, the change report (sections, headings, failures, unknown points), the point-buffer
// list and the queue commands. The per-kind table writes go to an access object without a server,
// which accepts or refuses every statement.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/dataengine/manager/manager_io_fixture.h"

namespace mgriotest {
namespace {

using mgrtest::Row;

class ManagerOutput : public ManagerIoTest {
 protected:
  std::unique_ptr<CIoManager> Manager(bool siteMode = true) {
    return MakeManager({PointWith(L"O1", L"OPC"), PointWith(L"M1", L"modbus"), PointWith(L"W1", L"web"),
                        PointWith(L"V1", L"vpoint", {L"0", L"VT_BSTR"}), PointWith(L"V2", L"vpoint", {L"0", L"VT_BSTR"}),
                        PointWith(L"AHU_heart_beat_time", L"vpoint", {L"0", L"VT_BSTR"}),
                        PointWith(L"K1", L"KNX"), PointWith(L"S1", L"DB-SQLITE"), PointWith(L"R1", L"wireless"),
                        PointWith(L"C1", L"CO3P"), PointWith(L"F1", L"DanfossFCProtocol"),
                        PointWith(L"T1", L"simense1200tcp", {L"", L"", L"DB1"})},
                       &m_access, siteMode);
  }

  static std::vector<std::string> Names(const Entries& entries) {
    std::vector<std::string> names;
    for (const Entry& entry : entries) names.push_back(entry.m_name);
    return names;
  }

  CScriptedRealTimeAccess m_access;
};

TEST_F(ManagerOutput, ReportListsWrittenPointsFailuresAndUnknownNames) {
  auto manager = Manager();
  manager->m_outputList = {Row("S1", L"1"),  Row("R1", L"2"),  Row("M1", L"5"),   Row("V1", L"7"),
                           Row("K1", L"3"),  Row("U1", L"9"),  Row("C1", L"4"),   Row("W1", L"6"),
                           Row("V2", L"8"),  Row("O1", L"1"),  Row("F1", L"2"),   Row("AHU_heart_beat_time", L"x"),
                           Row("T1", L"12"), Row("V1", L"7")};
  std::wstring report = L"left over";
  manager->SetChangedOutputValues(report);

  // Sections in their fixed order; a failed write is listed as failed, never under a "Changed"
  // heading; the sqlite failure comes first in the shared section, which takes the heading of
  // the first point listed there (wireless). V1's second, identical write changes nothing.
  EXPECT_EQ(report,
            L"ERROR: OPC Point Value Set Failed:O1->1;\r\n"
            L"\r\n"
            L"ERROR: Modbus Point Value Set Failed:M1->5;\r\n"
            L"\r\n"
            L"--------Changed Memory Points--------\r\nNumbers: 3"
            L"\r\n"
            L"--------Changed SiemensTCP Points--------\r\n    (SiemensTCP) T1->12;\r\n"
            L"\r\n"
            L"ERROR: Web Point Value Set Failed:W1->6;\r\n"
            L"\r\n"
            L"ERROR: Sqlite Point Value Set Failed:S1->1;\r\n"
            L"--------Changed Wiress Points--------\r\n    (Wireless) R1->2;\r\n"
            L"\r\n"
            L"--------ERROR: Unknown Points--------\r\n    (Unkown) U1->9;\r\n"
            L"\r\n"
            L"--------Changed KNX Points--------\r\n    (KNX) K1->3;\r\n"
            L"\r\n");

  EXPECT_EQ(Names(manager->CopyPointBufferEntries()), (std::vector<std::string>{"V1", "V2"}));
  std::wstring value;
  ASSERT_TRUE(manager->GetMemoryLink()->GetValueText(L"V2", value));
  EXPECT_EQ(value, L"8");

  // The table writes carried the point's own name and the commanded value; nothing reached the
  // CO3P, FC or unknown points.
  std::string statements;
  for (const std::string& sql : m_access.offlineStatements) statements += sql + "\n";
  EXPECT_NE(statements.find("`realtimedata_output_knx` value ('K1', '3')"), std::string::npos) << statements;
  EXPECT_NE(statements.find("`realtimedata_output_wireless` value ('R1', '2')"), std::string::npos) << statements;
  EXPECT_NE(statements.find("`realtimedata_output_siemense_tcp` value ('T1', '12')"), std::string::npos)
      << statements;
  for (const char* name : {"'C1'", "'F1'", "'U1'", "'W1'"}) EXPECT_EQ(statements.find(name), std::string::npos) << name;
}

TEST_F(ManagerOutput, FailedTableWritesAreReportedAsFailed) {
  auto manager = Manager();
  m_access.failAll = true;
  manager->m_outputList = {Row("K1", L"3"), Row("T1", L"12"), Row("K1", L"4")};
  std::wstring report;
  manager->SetChangedOutputValues(report);
  EXPECT_EQ(report,
            L"ERROR: SiemensTCP Point Value Set Failed:T1->12;\r\n"
            L"\r\n"
            L"ERROR: KNX Point Value Set Failed:K1->3;\r\n"
            L"ERROR: KNX Point Value Set Failed:K1->4;\r\n"
            L"\r\n");
}

TEST_F(ManagerOutput, WriteOperationsWithoutTheirEngineOrTableFail) {
  auto manager = Manager();
  // No real-time access: the table writes fail; no engine of any kind exists.
  auto detached = std::make_unique<CIoManager>(m_points.get(), nullptr, true);
  EXPECT_FALSE(detached->SetKNXValue(Row("K1", L"1")));
  EXPECT_FALSE(detached->SetSiemensTCPValue(L"DB1", Row("T1", L"1")));
  EXPECT_FALSE(detached->SetMemoryValue(Row("V1", L"1"))) << "no virtual-point store";
  std::wstring report = L"untouched";
  EXPECT_FALSE(detached->UpdateOutputTable(report));
  EXPECT_EQ(report, L"untouched");

  // A name that is not a point reaches no table.
  EXPECT_FALSE(manager->SetKNXValue(Row("Nowhere", L"1")));
  EXPECT_TRUE(m_access.offlineStatements.empty());
  EXPECT_FALSE(manager->SetWebValue(Row("W1", L"1")));
  EXPECT_FALSE(manager->SetModbusValue(Row("M1", L"1")));
  EXPECT_FALSE(manager->SetCO3PValue(Row("C1", L"1")));
  EXPECT_FALSE(manager->SetOPCValue(Row("O1", L"1")));
  EXPECT_FALSE(manager->SetBacnetValue(Row("B1", L"1")));
  EXPECT_FALSE(manager->SetMemoryValue(Row("V1", L"0"))) << "unchanged text";
  EXPECT_TRUE(manager->SetMemoryValue(Row("V1", L"1")));
}

TEST_F(ManagerOutput, QueueCommandsWriteOnlyTheirOwnKind) {
  auto manager = Manager();
  std::vector<Entry> commands = {Row("V1", L"5"), Row("M1", L"6"), Row("AHU_heart_beat_time", L"7"),
                                 Row("V2", L"0"), Row("Nowhere", L"1")};
  std::wstring report = L"left over";
  manager->ChangeValue_VPoint(commands, report);
  EXPECT_TRUE(report.empty());
  std::wstring value;
  manager->GetMemoryLink()->GetValueText(L"V1", value);
  EXPECT_EQ(value, L"5");
  manager->GetMemoryLink()->GetValueText(L"AHU_heart_beat_time", value);
  EXPECT_EQ(value, L"7");
  // V2 was already "0": not a change, not buffered.
  EXPECT_EQ(Names(manager->CopyPointBufferEntries()), (std::vector<std::string>{"V1"}));

  report = L"left over";
  manager->ChangeValue_Modbus(commands, report);
  EXPECT_TRUE(report.empty());
  manager->GetMemoryLink()->GetValueText(L"V1", value);
  EXPECT_EQ(value, L"5");

  // Not master: nothing at all.
  manager->SetMasterMode(0);
  commands = {Row("V1", L"50")};
  manager->ChangeValue_VPoint(commands, report);
  manager->GetMemoryLink()->GetValueText(L"V1", value);
  EXPECT_EQ(value, L"5");
  manager->m_outputList = {Row("V1", L"60")};
  report = L"left over";
  manager->SetChangedOutputValues(report);
  EXPECT_TRUE(report.empty());
  manager->GetMemoryLink()->GetValueText(L"V1", value);
  EXPECT_EQ(value, L"5");
}

TEST_F(ManagerOutput, SimulationSetsOnlyVirtualPoints) {
  auto manager = Manager(false);
  manager->m_outputList = {Row("M1", L"5"), Row("V1", L"7"), Row("K1", L"3")};
  std::wstring report;
  manager->SetChangedOutputValues(report);
  EXPECT_EQ(report, L"--------Changed Memory Points--------\r\nNumbers: 1\r\n");
  std::string statements;
  for (const std::string& sql : m_access.offlineStatements) statements += sql + "\n";
  EXPECT_EQ(statements.find("realtimedata_output_knx"), std::string::npos) << statements;
  EXPECT_NE(statements.find("`realtimedata_input` set pointvalue= '5' where pointname='M1'"), std::string::npos)
      << statements;
}

}  // namespace
}  // namespace mgriotest
