#include "dataengine/fieldbus/s7/s7_udp_ctrl.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "tests/dataengine/fieldbus/s7/s7_udp_ctrl_probe.h"
#include "tests/support/test_env.h"

namespace {

using platform::time::FakeClock;
using platform::time::MakeSystemTime;
using Row = S7UDPCtrlInspector::Row;

// Nothing listens on this loopback address, so connecting fails at once.
constexpr wchar_t kNoPlc[] = L"127.0.0.9";

DataPointEntry Point(const std::wstring& name, const std::wstring& address, const std::wstring& type = L"") {
  DataPointEntry p;
  p.name = name;
  p.param1 = address;
  p.param2 = type;
  return p;
}

class S7UDPCtrlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder = testenv::ScratchDir("s7_udp_ctrl").string();
    platform::files::SetProgramFolderForTesting(m_folder);
    platform::console::SetEnabled(false);
  }
  void TearDown() override {
    platform::time::SetClock(nullptr);
    platform::console::SetEnabled(true);
    platform::files::SetProgramFolderForTesting("");
  }
  std::string LogFile(int year, int month, int day) const {
    std::string content;
    platform::files::ReadWholeFile(m_folder + platform::text::Format("/log/s7udpctrl_%d_%02d_%02d.log", year, month, day),
                                   content);
    return content;
  }

  std::string m_folder;
};

TEST_F(S7UDPCtrlTest, InitParsesEveryPointFromFreshValues) {
  std::vector<DataPointEntry> points = {
      Point(L"a", L"DB10,REAL4"),      Point(L"b", L"DB1,X7"),      Point(L"c", L"DB3,X12.5"),
      Point(L"d", L"VW100", L"VT_UI2"), Point(L"e", L"DB5"),         Point(L"f", L"M10.2", L"VT_BOOL"),
      Point(L"g", L"VW4"),             Point(L"h", L"DB2,DWORD8"),
  };
  CS7UDPCtrl driver(kNoPlc, 0, 1);
  driver.SetPointList(points);
  EXPECT_FALSE(driver.Init());  // no PLC there; the tables are built all the same
  const std::vector<Row> expected = {
      {VT_R4, 10, 4, 0, 0x84},
      {VT_BOOL, 1, 0, 0, 0x84},  // no dot: byte 0, not the 4 of the point before
      {VT_BOOL, 3, 12, 5, 0x84},
      {VT_UI2, 1, 100, 0, 0x84},
      {VT_INT, 0, 0, 0, 0x84},   // no keyword: DB 0, not the 1 of VW100
      {VT_BOOL, 0, 10, 2, 0x83},
      {VT_EMPTY, 1, 4, 0, 0x84},  // empty param2
      {VT_UI4, 2, 8, 0, 0x84},
  };
  EXPECT_EQ(S7UDPCtrlInspector::Rows(driver), expected);
  EXPECT_EQ(S7UDPCtrlInspector::IndexOf(driver, L"f"), 5);
  EXPECT_FALSE(driver.GetConnectSuccess());
  // Without a settings database the driver says so and goes on with the standard protocol.
  const SystemTime now = platform::time::LocalNow();
  const std::string log = LogFile(now.wYear, now.wMonth, now.wDay);
  EXPECT_NE(log.find("has no settings database"), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR: Couldn't connect to PLC addressing 127.0.0.9 \r\n"), std::string::npos) << log;
}

TEST_F(S7UDPCtrlTest, ValueSetAndLookups) {
  CS7UDPCtrl empty(kNoPlc, 0, 1);
  std::vector<std::pair<std::wstring, std::wstring>> values;
  empty.GetValueSet(values);
  EXPECT_TRUE(values.empty());

  std::vector<DataPointEntry> points = {Point(L"p1", L"DB1,INT0"), Point(L"p2", L"DB1,INT2")};
  points[1].failCount = 4;
  points[1].SetDoubleValue(7);
  CS7UDPCtrl driver(kNoPlc, 0, 1);
  driver.SetIndex(3);
  driver.SetPointList(points);
  driver.Init();
  driver.GetValueSet(values);
  ASSERT_EQ(values.size(), 2u);  // p1 was never read (miss count 99)
  EXPECT_EQ(values[0], std::make_pair(std::wstring(L"p2"), std::wstring(L"7")));
  EXPECT_EQ(values[1].first, L"time_update_s7udp3");
  EXPECT_EQ(values[1].second.size(), 19u);

  double value = 0;
  EXPECT_TRUE(driver.GetValue(L"p2", value));
  EXPECT_EQ(value, 7);
  EXPECT_FALSE(driver.GetValue(L"nope", value));
  EXPECT_EQ(S7UDPCtrlInspector::IndexSize(driver), 2u);

  // Unconnected: reads and writes refuse at once.
  EXPECT_FALSE(driver.ReadDataOnce());
  EXPECT_FALSE(driver.ReadDataIndex(0, 1));
  EXPECT_FALSE(driver.ReadOneDataByIndex(0));
  EXPECT_FALSE(driver.ReadOneByOneAndRemoveErrPoint());
  EXPECT_FALSE(driver.SetValue(L"p1", 5));
  EXPECT_FALSE(driver.GetReadOneByOneSuccess());
  EXPECT_EQ(driver.GetIP(), kNoPlc);
  EXPECT_TRUE(driver.Exit());
}

TEST_F(S7UDPCtrlTest, ErrorCountStopsAt10001) {
  CS7UDPCtrl driver(kNoPlc, 0, 1);
  for (int i = 0; i < 20000; ++i) driver.SetPLCError();
  EXPECT_EQ(driver.GetErrCount(), 10001);
  driver.ClrPLCError();
  EXPECT_EQ(driver.GetErrCount(), 0);
}

TEST_F(S7UDPCtrlTest, DriverLogKeepsOneFilePerDay) {
  FakeClock clock(MakeSystemTime(2026, 3, 9, 23, 59, 58));
  platform::time::SetClock(&clock);
  CS7UDPCtrl driver(kNoPlc, 0, 1);
  EXPECT_TRUE(driver.OutPutLogString(L"first"));
  clock.AdvanceMs(1000);
  driver.PrintLog(L"ERROR: SiemensTCP query \u6E29\u5EA6\r\n", true);
  driver.PrintLog(L"console only", false);
  clock.AdvanceMs(2000);
  EXPECT_TRUE(driver.OutPutLogString(L"next day"));
  const std::string gbk = platform::text::WideToCp936(L"\u6E29\u5EA6");
  EXPECT_EQ(LogFile(2026, 3, 9),
            "2026-03-09 23:59:58 - first\r\n2026-03-09 23:59:59 - ERROR: SiemensTCP query " + gbk + "\r\n\r\n");
  EXPECT_EQ(LogFile(2026, 3, 10), "2026-03-10 00:00:01 - next day\r\n");
}

TEST_F(S7UDPCtrlTest, LogFolderThatCannotBeMadeFails) {
  // A file where the log folder should be.
  ASSERT_TRUE(platform::files::AppendBytesToFile(m_folder + "/log", "x"));
  CS7UDPCtrl driver(kNoPlc, 0, 1);
  EXPECT_FALSE(driver.OutPutLogString(L"lost"));
}

TEST_F(S7UDPCtrlTest, KeptOperations) {
  CS7UDPCtrl driver(kNoPlc, 0, 1);
  EXPECT_EQ(driver.GetExecuteOrderLog(), "");
  EXPECT_TRUE(driver.UpdateSimensTime());
  EXPECT_EQ(driver.FindEntry(1, 2), nullptr);
  driver.EnableLog(1);
  driver.InitDataEntryValue(L"x", 1);
  driver.AddLog(L"no log object: nothing happens");
  int db = 0, byte = 0, bit = 0, area = 0;
  EXPECT_EQ(CS7UDPCtrl::GetPointDBPos(L"SM0.1", db, byte, bit, area, VT_NULL), VT_BOOL);
  EXPECT_EQ(area, 5);
}

}  // namespace
