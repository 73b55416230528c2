// The Modbus engines of the data-link manager: the point check, the grouping by connection, the
// adapter's connection text, and engines created, read, written and stopped against Debian's
// pymodbus server.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "dataengine/core/engines/group_lookups.h"
#include "dataengine/core/engines/modbus_engine.h"
#include "dataengine/fieldbus/modbus_rtu_ctrl.h"
#include "dataengine/fieldbus/modbus_tcp_ctrl.h"
#include "dataengine/remote/network_comm.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "tests/dataengine/fieldbus/modbus_test_support.h"
#include "tests/dataengine/fieldbus/pty_pair.h"
#include "tests/support/test_env.h"
#include "tests/dataengine/manager/manager_fixture.h"

namespace mgrtest {
namespace {

using modbustest::ModbusPeer;
using ModbusPoint = DataPointEntry;

// Station 1 and function 3 are filled in for each point, so it passes the point check unless a
// test clears or changes a field. The interval goes into param10 afterwards, as the shared helper
// takes no argument for it.
ModbusPoint Modbus(const std::wstring& name, const std::wstring& host, const std::wstring& interval = L"",
                   const std::wstring& address = L"1") {
  DataPointEntry point = modbustest::Point(name, L"1", address, L"3", L"0", L"", host);
  point.param10 = interval;
  return point;
}

// The order of the points is kept, so comparing the result checks the order within a group as well
// as its members.
std::vector<std::wstring> Names(const std::vector<DataPointEntry>& points) {
  std::vector<std::wstring> names;
  for (const DataPointEntry& p : points) names.push_back(p.name);
  return names;
}

TEST(GroupLookupTest, IndexOfTheFirstMatchOrTheCount) {
  // A miss returns the size of the list, which is 0 for an empty one. A result of 0 therefore
  // means "found" only when the list has entries, and callers must compare with size().
  EXPECT_EQ(IsExistInVec(L"a", {}), 0u);
  EXPECT_EQ(IsExistInVec(L"b", {L"a", L"b", L"b"}), 1u);
  EXPECT_EQ(IsExistInVec(L"B", {L"a", L"b"}), 2u) << "case-sensitive";

  const std::vector<std::pair<std::wstring, std::wstring>> pairs = {{L"h", L"1"}, {L"h", L"2"}};
  // Both halves have to match: {h, 1} shares the host but is passed over for index 1. An empty
  // second text is no wildcard and ends in the count, 2.
  EXPECT_EQ(FindPair(pairs, L"h", L"2"), 1u);
  EXPECT_EQ(FindPair(pairs, L"h", L""), 2u);

  // A type local to this test can be passed only because the lookup is a template; production code
  // can hand in its own entry types the same way.
  struct Triple {
    std::wstring first, second, third;
  };
  const std::vector<Triple> triples = {{L"a", L"b", L"c"}};
  EXPECT_EQ(FindTriple(triples, L"a", L"b", L"c"), 0u);
  EXPECT_EQ(FindTriple(triples, L"a", L"b", L"d"), 1u);

  struct Counted {
    std::wstring first, second;
    int count = 0;
  };
  std::vector<Counted> counted = {{L"s", L"x", 1}, {L"s", L"x", 0}};
  // The last argument is a limit, and a hit also takes a place. Entry 0 has count 1, below 2, so
  // it is returned and raised to 2. The same call then finds it full and moves on to entry 1,
  // raising that from 0 to 1. Repeating a lookup thus changes its result.
  EXPECT_EQ(FindCountedPair(counted, L"s", L"x", 2), 0u);
  EXPECT_EQ(counted[0].count, 2);
  EXPECT_EQ(FindCountedPair(counted, L"s", L"x", 2), 1u) << "the first is full";
  EXPECT_EQ(counted[1].count, 1);
  EXPECT_EQ(FindCountedPair(counted, L"s", L"y", 2), 2u);
}

TEST(ModbusEngineTest, ConnectionTextSelectsTheMaster) {
  struct Case {
    const wchar_t* host;
    bool tcp;
    const wchar_t* tcpHost;
    const wchar_t* tcpPort;
    const wchar_t* serialPort;
    const wchar_t* baud;
    const wchar_t* parity;
  };
  const Case cases[] = {
      {L"192.168.1.10", true, L"192.168.1.10", L"502", L"", L"9600", L"N"},
      {L"192.168.1.10/503", true, L"192.168.1.10", L"503", L"", L"9600", L"N"},
      {L"3/19200", false, L"3/19200", L"502", L"3", L"19200", L"N"},
      {L"3/9600/E", false, L"3/9600/E", L"502", L"3", L"9600", L"E"},
      {L"3", false, L"3", L"502", L"3", L"9600", L"N"},
      {L"192.168.1.300/502", false, L"192.168.1.300/502", L"502", L"192.168.1.300", L"502", L"N"},
      {L"a/b/c/d", true, L"a/b/c/d", L"502", L"", L"9600", L"N"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "host " << std::string(c.host, c.host + wcslen(c.host)));
    // A new engine for each row keeps fields set by one text from showing up in the next.
    CModbusEngine engine(nullptr);
    // The point without a host comes first on purpose: it must neither end the search nor leave
    // the engine on its defaults.
    engine.ReadHosts({Modbus(L"empty", L""), Modbus(L"p", c.host)});
    EXPECT_EQ(engine.IsTcp(), c.tcp);
    EXPECT_EQ(engine.GetTcpHost(), c.tcpHost);
    EXPECT_EQ(engine.GetTcpPort(), c.tcpPort);
    EXPECT_EQ(engine.GetSerialPort(), c.serialPort);
    EXPECT_EQ(engine.GetBaudRate(), c.baud);
    EXPECT_EQ(engine.GetParity(), c.parity);
  }
  // param10 is read as a number with a fraction, and a negative one counts as no pause. Comparing
  // exactly is fine here because 0.5 has an exact binary form.
  CModbusEngine paced(nullptr);
  paced.ReadHosts({Modbus(L"p", L"10.0.0.1", L"0.5")});
  EXPECT_EQ(paced.GetExtraPause(), 0.5);
  CModbusEngine unpaced(nullptr);
  unpaced.ReadHosts({Modbus(L"p", L"10.0.0.1", L"-1")});
  EXPECT_EQ(unpaced.GetExtraPause(), 0.0);

  CModbusEngine none(nullptr);
  EXPECT_TRUE(none.Init()) << "no points";
  const std::string folder = testenv::ScratchDir("modbus_engine").string();
  platform::files::SetProgramFolderForTesting(folder);
  // COM3 is mapped to a path that does not exist, so the text parses and the failure comes from
  // opening the device.
  serialtest::WriteComMapping(folder, 3, folder + "/missing");
  CModbusEngine serial(nullptr);
  serial.ReadHosts({Modbus(L"p", L"3/9600/e")});
  EXPECT_FALSE(serial.Init()) << "the device is missing";
  // The COM number and the choice of driver come from the text, so both hold although opening
  // failed. The cast turns the driver into its interface pointer, the type the active driver is
  // compared as.
  EXPECT_EQ(serial.GetRtuDriver()->GetComPort(), 3);
  EXPECT_EQ(serial.GetActiveDriver(), static_cast<IFieldDriver*>(serial.GetRtuDriver()));
  CModbusEngine noPort(nullptr);
  // With nothing before the slash there is no port to look up, even though the rate is valid.
  noPort.ReadHosts({Modbus(L"p", L"/9600")});
  EXPECT_FALSE(noPort.Init()) << "no COM number";
  platform::files::SetProgramFolderForTesting("");
}

class ManagerModbus : public ManagerTest {
 protected:
  // The node is marked active on a process-wide singleton, after the base has set up, so each test
  // here starts out as the active node.
  void SetUp() override {
    ManagerTest::SetUp();
    CNetworkComm::GetInstance()->MarkActiveNode();
  }
};

TEST_F(ManagerModbus, InvalidPointsAreLeftOutAndGroupsFollowHostAndInterval) {
  CTestManager manager(nullptr, nullptr, true);
  // Each of these points lacks just one field, so a rejection can have only that cause.
  DataPointEntry noStation = Modbus(L"noStation", L"h");
  noStation.param1.clear();
  DataPointEntry noAddress = Modbus(L"noAddress", L"h");
  noAddress.param2.clear();
  DataPointEntry noFunction = Modbus(L"noFunction", L"h");
  noFunction.param3.clear();
  const std::vector<DataPointEntry> checked =
      manager.CheckModbusPoints({noStation, Modbus(L"good", L"h"), noAddress, noFunction, Modbus(L"noHost", L"")});
  EXPECT_EQ(Names(checked), std::vector<std::wstring>{L"good"});

  // Addresses go out as address - 1 in 16 bits: outside 1..65536 they would reach other registers.
  DataPointEntry wideAtTheEnd = Modbus(L"wideAtTheEnd", L"h", L"", L"65536");
  // The same address without this setting is accepted as "last" below. The check therefore has to
  // look at param7 too and not just at the start address.
  wideAtTheEnd.param7 = L"2";
  // In 16 bits address 0 would go out as 65535, the register of 65536, while 65537 and 131073
  // would both go out as 0, the register of address 1. These points are dropped rather than
  // wrapped onto a neighbour's register.
  const std::vector<DataPointEntry> addressed =
      manager.CheckModbusPoints({Modbus(L"zero", L"h", L"", L"0"), Modbus(L"first", L"h", L"", L"1"),
                                 Modbus(L"last", L"h", L"", L"65536"), Modbus(L"beyond", L"h", L"", L"65537"),
                                 Modbus(L"wrapsToOne", L"h", L"", L"131073"), wideAtTheEnd});
  EXPECT_EQ(Names(addressed), (std::vector<std::wstring>{L"first", L"last"}));

  const auto groups = manager.GroupModbusPoints({Modbus(L"a", L"192.168.1.1", L"0"), Modbus(L"b", L"192.168.1.10"),
                                                 Modbus(L"c", L"192.168.1.1", L"0"), Modbus(L"d", L"192.168.1.10", L"2"),
                                                 Modbus(L"e", L"")});
  ASSERT_EQ(groups.size(), 3u) << "host and interval are a pair, not one text";
  EXPECT_EQ(Names(groups[0]), (std::vector<std::wstring>{L"a", L"c"}));
  EXPECT_EQ(Names(groups[1]), std::vector<std::wstring>{L"b"});
  EXPECT_EQ(Names(groups[2]), std::vector<std::wstring>{L"d"});

  // One master per serial line, whatever param10 says and however the line is written; a point
  // asking the line for another rate or parity is left out with a line naming it and the point
  // whose settings the line runs with.
  platform::console::SetEnabled(true);
  testing::internal::CaptureStdout();
  // The bare 3 of s1 stands for 9600/N, so s2 and s3 agree with it despite their intervals and the
  // small n. For f1 and f2 the port is compared as a number and the parity without regard to case,
  // so 4/19200/e and 04/19200/E are one line.
  const auto lines = manager.GroupModbusPoints(
      {Modbus(L"s1", L"3"), Modbus(L"s2", L"3/9600", L"2"), Modbus(L"t", L"192.168.1.1"), Modbus(L"s3", L"3/9600/n", L"5"),
       Modbus(L"fast", L"3/19200"), Modbus(L"even", L"3/9600/E"), Modbus(L"f1", L"4/19200/e", L"1"),
       Modbus(L"f2", L"04/19200/E")});
  // The capture ends before the first assertion, as a fatal failure would otherwise leave the test
  // with stdout still redirected.
  const std::string output = testing::internal::GetCapturedStdout();
  platform::console::SetEnabled(false);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(Names(lines[0]), (std::vector<std::wstring>{L"s1", L"s2", L"s3"}));
  EXPECT_EQ(Names(lines[1]), std::vector<std::wstring>{L"t"});
  EXPECT_EQ(Names(lines[2]), (std::vector<std::wstring>{L"f1", L"f2"}));
  EXPECT_EQ(output,
            "ERROR: Modbus RTU COM3: point fast asks for 19200/N, but the line runs at 9600/N as point s1 asks; "
            "fast is not read.\r\n"
            "ERROR: Modbus RTU COM3: point even asks for 9600/E, but the line runs at 9600/N as point s1 asks; "
            "even is not read.\r\n");
}

TEST_F(ManagerModbus, EnginesServeValuesAndWritesAndStop) {
  // One map served over TCP and, on COM3 (a pty), as Modbus RTU.
  const std::string folder = testenv::ScratchDir("manager_modbus").string();
  serialtest::PtyPair line(folder);
  ASSERT_TRUE(line.Start());
  // The two ends of the pty are split: the engine reaches one as COM3 through this mapping, and
  // the server opens the other. The mapping has to be in place before the engines start.
  serialtest::WriteComMapping(folder, 3, line.EndA());
  platform::files::SetProgramFolderForTesting(folder);
  ModbusPeer peer("manager");
  peer.SetSerialDevice(line.EndB());
  ASSERT_TRUE(peer.Start());
  // The port is asked for after the server has started, so the host text and the points built from
  // it have to follow.
  const std::wstring host = L"127.0.0.1/" + std::to_wstring(peer.Port());
  const std::vector<DataPointEntry> points = {Modbus(L"m_word", host, L"", L"1"), Modbus(L"m_out", host, L"", L"31"),
                                              Modbus(L"m_serial", L"3/9600", L"", L"2"),
                                              Modbus(L"m_serial_out", L"3/9600", L"", L"33"),
                                              Modbus(L"m_serial_too", L"3", L"1", L"3")};
  // The manager works on a raw pointer to the table. Declaring the table first makes it outlive
  // the manager.
  auto table = PointTable(points);
  CTestManager manager(table.get(), nullptr, true);
  // An empty list gives false here, although a single engine without points reports success from
  // Init.
  EXPECT_FALSE(manager.InitModbusEngines({}, 0, 99, 0, 500, 1, 2, false, false));
  ASSERT_TRUE(manager.InitModbusEngines(points, 0, 99, 0, 500, 1, 2, false, false));
  // TCP engines are filed under the host text with an underscore behind it, serial ones under the
  // COM name alone, because one line has one engine whatever its intervals.
  CModbusEngine* engine = manager.FindModbusEngine(host + L"_");
  ASSERT_NE(engine, nullptr);
  CModbusEngine* serial = manager.FindModbusEngine(L"COM3");
  ASSERT_NE(serial, nullptr);

  CZAFTDataLinkManager::ValueSet values;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto has = [&](const std::wstring& name) {
    for (const auto& [n, v] : values) {
      if (n == name) return true;
    }
    return false;
  };
  // The engines read in the background, so the values arrive some time after the start. Running
  // into the deadline only ends the loop; the assertions behind it report which point is missing.
  while (!(has(L"m_word") && has(L"m_serial") && has(L"m_serial_too")) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    values.clear();
    std::vector<const std::vector<DriverValueRef>*> lists;
    manager.GetModbusValueLists(lists);
    for (const std::vector<DriverValueRef>* list : lists) {
      // The lists and their items are pointers, so names and texts are copied at once and the
      // checks below work on strings of their own.
      for (const DriverValueRef& item : *list) values.emplace_back(*item.name, *item.value);
    }
  }
  ASSERT_TRUE(has(L"m_word"));
  ASSERT_TRUE(has(L"m_serial"));
  ASSERT_TRUE(has(L"m_serial_too")) << "one master serves the line for points written \"3\" and \"3/9600\"";
  // Each engine adds a heartbeat value that no point asks for. Dots and the slash of a TCP host
  // become underscores in its name.
  EXPECT_TRUE(has(L"modbusTCP_127_0_0_1_" + std::to_wstring(peer.Port()) + L"_heart_beat_time"));
  EXPECT_TRUE(has(L"modbusRTU_COM3_heart_beat_time"));
  EXPECT_TRUE(manager.SetModbusValue(Row("m_serial_out", L"7")));
  // Point addresses count from 1 and registers from 0, so address 33 is register 32. The server is
  // read straight away, so the write must be done when the call returns.
  EXPECT_EQ(peer.Read("hr", 32, 1), std::vector<int>{7});
  serial->SetDebugLevel(1);
  EXPECT_EQ(serial->GetRtuDriver()->GetDebugLevel(), 1) << "the serial driver is the active one";
  EXPECT_EQ(serial->GetTcpDriver()->GetDebugLevel(), 0);
  serial->SetDebugLevel(0);

  EXPECT_FALSE(manager.SetModbusValue(Row("m_out", L"on"))) << "a command without a number";
  // Leading blanks are skipped and the fraction is cut off, not rounded: 42.7 is written as 42.
  EXPECT_TRUE(manager.SetModbusValue(Row("m_out", L" 42.7")));
  EXPECT_EQ(peer.Read("hr", 30, 1), std::vector<int>{42});
  EXPECT_FALSE(manager.SetModbusValue(Row("unknown", L"1")));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(manager.Exit());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // Exit closes the links but keeps the engine objects, which is why these pointers can still be
  // used after it.
  EXPECT_FALSE(engine->GetTcpDriver()->IsConnected());
  EXPECT_FALSE(serial->GetRtuDriver()->IsOpen());
  platform::files::SetProgramFolderForTesting("");
}

}  // namespace
}  // namespace mgrtest

namespace mgrtest {
namespace {

class LiveManagerModbus : public LiveManagerTest {};

TEST_F(LiveManagerModbus, DebugSwitchIsReadOnlyWithModbusEnginesAndReachesTheirDrivers) {
  // Without a Modbus engine the debug settings are read but no debugmodbus entry is created, while
  // the one for debugbacnet appears.
  auto without = MakeManager();
  without->ReadDebugSettings();
  EXPECT_EQ(Unit01("debugmodbus"), "<missing>");
  EXPECT_NE(Unit01("debugbacnet"), "<missing>");

  auto manager = MakeManager();
  // Nobody listens on the port: the engine is filed all the same and its driver keeps trying.
  const std::wstring host = L"127.0.0.1/" + std::to_wstring(modbustest::FreePort());
  ASSERT_TRUE(manager->InitModbusEngines({Modbus(L"m1", host)}, 0, 99, 0, 500, 1, 2, false, false));
  CModbusEngine* engine = manager->FindModbusEngine(host + L"_");
  ASSERT_NE(engine, nullptr);
  // The first read with an engine present creates the entry with its default 0. A changed value
  // reaches the driver only at the next read.
  manager->ReadDebugSettings();
  EXPECT_EQ(Unit01("debugmodbus"), "0");
  EXPECT_TRUE(m_common.WriteUnit01(L"debugmodbus", L"2"));
  manager->ReadDebugSettings();
  EXPECT_EQ(engine->GetTcpDriver()->GetDebugLevel(), 2);
  EXPECT_TRUE(manager->Exit());
}

}  // namespace
}  // namespace mgrtest
