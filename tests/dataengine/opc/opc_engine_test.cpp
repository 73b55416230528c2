// The OPC engine against the simulated bridge: the three read modes, value mapping and writes,
// Init failures, reconnect on an injected clock, the reconnect-ignore window and a quick stop; a
// start that does not wait for a silent bridge, and points that go stale when the link is lost.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <filesystem>
#include <string>
#include <vector>

#include "dataengine/sources/opc/opc_engine.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/time/clock.h"
#include "tests/dataengine/opc/bridge_sim.h"
#include "tests/dataengine/opc/opc_sim_config.h"
#include "tests/support/tcp_test_peer.h"
#include "tests/support/test_env.h"

namespace {

using opcsim::Item;
using opcsim::kClsid;

const char kToken[] = "engine-token";

Json::Value Config(int many) {
  Json::Value items;
  items["v.raw"] = Item(VT_I4, 250);
  items["v.word"] = Item(VT_I4, 4);
  items["v.word11"] = Item(VT_I4, 0x11);
  items["v.i4"] = Item(VT_I4, 0);
  items["v.bool"] = Item(VT_BOOL, true);
  items["v.r8"] = Item(VT_R8, 1.5);
  items["v.text"] = Item(VT_BSTR, "run mode 2");
  items["v.empty"] = Item(VT_BSTR, "");
  items["v.ui4"] = Item(VT_UI4, 0);
  items["v.big"] = Item(VT_R8, 12345678.9);
  items["v.r4"] = Item(VT_R4, 0.1);
  items["v.i2"] = Item(VT_I2, -7);
  items["v.small"] = Item(VT_R8, -0.000123456);
  items["v.huge"] = Item(VT_R8, 1e19);
  items["v.third"] = Item(VT_R8, 1.0 / 3.0);
  for (int i = 0; i < many; ++i) items["m." + std::to_string(i)] = Item(VT_I4, i);
  return opcsim::Config(kToken, items);
}

DataPointEntry Point(const std::wstring& name, const std::wstring& itemId, const std::wstring& type,
                     const std::wstring& param4 = L"", const std::wstring& param7 = L"") {
  DataPointEntry point;
  point.name = name;
  point.sourceType = L"OPC";
  point.param1 = itemId;
  point.param2 = type;
  point.param3 = L"Vendor.Server.1";
  point.param4 = param4;
  point.param7 = param7;
  return point;
}

std::vector<DataPointEntry> ManyPoints(int count) {
  std::vector<DataPointEntry> points;
  for (int i = 0; i < count; ++i) points.push_back(Point(L"m" + std::to_wstring(i), L"m." + std::to_wstring(i), L"VT_I4"));
  return points;
}

std::wstring ValueOf(const OPCValueSet& values, const std::wstring& name) {
  for (const auto& [n, v] : values) {
    if (n == name) return v;
  }
  return L"<none>";
}

class OpcEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder = testenv::ScratchDir("opc_engine");
    platform::files::SetProgramFolderForTesting(m_folder.string());
    platform::console::SetEnabled(false);
    SetOPCReloadPauseMsForTesting(0);
    m_settings.host = L"127.0.0.1";
    m_settings.cmdSleepMs = 0;
    m_timing.stepMs = 10;
    m_timing.initPauseMs = 1;
    m_timing.stepsPerMinute = 5;
  }
  void TearDown() override {
    platform::time::SetClock(nullptr);
    opcda::ReloadSettings();
    platform::console::SetEnabled(true);
    platform::files::SetProgramFolderForTesting("");
    SetOPCReloadPauseMsForTesting(1000);
  }
  void StartSim(int many = 0, int port = 0) {
    ASSERT_TRUE(m_sim.Start(m_folder, "engine", Config(many), "127.0.0.1", port)) << m_sim.Error();
    UseBridge(m_sim.Port());
  }
  void UseBridge(int port) { opcsim::UseBridge(port, kToken); }
  std::unique_ptr<COPCEngine> MakeEngine(const std::vector<DataPointEntry>& points) {
    auto engine = std::make_unique<COPCEngine>(nullptr, nullptr, m_settings);
    engine->SetTiming(m_timing);
    engine->SetPointList(points);
    return engine;
  }
  Json::Value Control(const char* cmd, Json::Value fields = Json::Value(Json::objectValue)) {
    fields["cmd"] = cmd;
    return m_sim.Control(fields);
  }

  std::filesystem::path m_folder;
  CBridgeSim m_sim;
  OPCEngineSettings m_settings;
  OPCEngineTiming m_timing;
};

TEST(OpcBits, GetAndSetBitTables) {
  const struct {
    double value;
    int n;
    int bit;
  } gets[] = {{4, 3, 1}, {4, 1, 0}, {4, 17, 0}, {4, 0, 0}, {0x8000, 16, 1}, {0x18000, 16, 1}, {3.9, 2, 1}};
  for (const auto& c : gets) EXPECT_EQ(GetBitOfValue(c.value, c.n), c.bit) << c.value << " bit " << c.n;
  const struct {
    int n;
    double word;
    double bit;
    double result;
  } sets[] = {{3, 0x11, 1, 0x15}, {5, 0x11, 0, 0x01}, {1, 0, 1, 1}, {17, 0x11, 1, 0x11}, {16, 0, 1, 0x8000},
              {2, 0, 3, 6}};
  for (const auto& c : sets) EXPECT_EQ(SetBitOfValue(c.n, c.word, c.bit), c.result) << "bit " << c.n;
}

TEST(OpcBits, NoWordBeyondInt64IsTaken) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const double value : {nan, inf, -inf, 1e19, -1e19, 1e300}) {
    EXPECT_EQ(GetBitOfValue(value, 1), -1) << value;
    EXPECT_TRUE(std::isnan(SetBitOfValue(1, value, 1))) << value;
    EXPECT_TRUE(std::isnan(SetBitOfValue(1, 0, value))) << value;
  }
  // The largest words still taken.
  EXPECT_EQ(GetBitOfValue(8.0e18, 1), 0);
  EXPECT_EQ(SetBitOfValue(1, -8.0e18, 1), 1);
}

TEST_F(OpcEngineTest, ValueMappingAndStatusPoint) {
  StartSim();
  m_settings.precision = 3;
  auto engine = MakeEngine({Point(L"scaled", L"v.raw", L"VT_I4", L"10"), Point(L"bit3", L"v.word", L"VT_I4", L"", L"3"),
                            Point(L"bit1", L"v.word", L"VT_I4", L"", L"1"),
                            Point(L"bit17", L"v.word", L"VT_I4", L"", L"17"), Point(L"real", L"v.r8", L"VT_R8"),
                            Point(L"text", L"v.text", L"VT_BSTR"), Point(L"emptytext", L"v.empty", L"VT_BSTR")});
  ASSERT_TRUE(engine->Init(0));
  OPCValueSet values;
  engine->GetValueSet(values);
  EXPECT_EQ(ValueOf(values, L"scaled"), L"25");  // the factor applied once
  EXPECT_EQ(ValueOf(values, L"bit3"), L"1");
  EXPECT_EQ(ValueOf(values, L"bit1"), L"0");
  EXPECT_EQ(ValueOf(values, L"bit17"), L"0");
  EXPECT_EQ(ValueOf(values, L"real"), L"1.5");
  EXPECT_EQ(ValueOf(values, L"text"), L"run mode 2");
  EXPECT_EQ(ValueOf(values, L"emptytext"), L"");
  EXPECT_EQ(ValueOf(values, L"time_update_opc0").size(), 19u);
  engine->Exit();
}

// The texts of the value set, one per kind of item value, with 3 decimals.
TEST_F(OpcEngineTest, ValueSetTextsByItemType) {
  StartSim();
  m_settings.precision = 3;
  const struct {
    const wchar_t* item;
    const wchar_t* type;
    const wchar_t* text;
  } cases[] = {
      {L"v.r4", L"VT_R4", L"0.1"},         {L"v.i2", L"VT_I2", L"-7"},
      {L"v.small", L"VT_R8", L"-0.00012346"}, {L"v.huge", L"VT_R8", L"1e+19"},
      {L"v.third", L"VT_R8", L"0.3333"},   {L"v.big", L"VT_R8", L"12345678.9"},
      {L"v.bool", L"VT_BOOL", L"1"},       {L"v.ui4", L"VT_UI4", L"0"},
      {L"v.text", L"VT_BSTR", L"run mode 2"},
  };
  std::vector<DataPointEntry> points;
  for (const auto& c : cases) points.push_back(Point(std::wstring(L"p_") + c.item, c.item, c.type));
  auto engine = MakeEngine(points);
  ASSERT_TRUE(engine->Init(0));
  OPCValueSet values;
  engine->GetValueSet(values);
  ASSERT_EQ(values.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(values[i].first, std::wstring(L"p_") + cases[i].item);
    EXPECT_EQ(values[i].second, cases[i].text);
  }
  engine->Exit();
}

TEST_F(OpcEngineTest, WritesByItemType) {
  StartSim();
  auto engine = MakeEngine({Point(L"i4", L"v.i4", L"VT_I4"), Point(L"flag", L"v.bool", L"VT_BOOL"),
                            Point(L"real", L"v.r8", L"VT_R8"), Point(L"bit3", L"v.word11", L"VT_I4", L"", L"3"),
                            Point(L"bit5", L"v.word11", L"VT_I4", L"", L"5"), Point(L"fresh", L"v.i4", L"VT_I4", L"", L"2")});
  ASSERT_TRUE(engine->Init(0));
  EXPECT_TRUE(engine->SetValue(L"fresh", 1.0));  // never read: starts from word 0
  OPCValueSet values;
  engine->GetValueSet(values);  // reads the words
  Control("clear");
  EXPECT_TRUE(engine->SetValue(L"i4", 2.7));
  EXPECT_TRUE(engine->SetValue(L"i4", -2.7));
  EXPECT_TRUE(engine->SetValue(L"flag", 0.00000000001));
  EXPECT_TRUE(engine->SetValue(L"real", std::wstring(L"2.5")));
  EXPECT_TRUE(engine->SetValue(L"bit3", 1.0));
  EXPECT_TRUE(engine->SetValue(L"bit5", 0.0));
  EXPECT_FALSE(engine->SetValue(L"nope", 1.0));
  const Json::Value writes = m_sim.Calls("IOPCAsyncIO2.Write");
  ASSERT_EQ(writes.size(), 6u);
  auto written = [&](int i) { return writes[i]["args"]["values"][0]; };
  EXPECT_EQ(written(0)["v"].asInt(), 2);
  EXPECT_EQ(written(1)["v"].asInt(), -2);
  EXPECT_EQ(written(2)["vt"].asInt(), VT_BOOL);
  EXPECT_FALSE(written(2)["v"].asBool());
  EXPECT_DOUBLE_EQ(written(3)["v"].asDouble(), 2.5);
  EXPECT_EQ(written(4)["v"].asInt(), 0x15);
  EXPECT_EQ(written(5)["v"].asInt(), 0x01);
  engine->Exit();
  EXPECT_FALSE(engine->SetValue(L"i4", 1.0));  // not connected
}

TEST_F(OpcEngineTest, NumbersKeepTheirPrecision) {
  StartSim();
  m_settings.precision = 3;
  auto engine = MakeEngine({Point(L"count", L"v.ui4", L"VT_UI4"), Point(L"real", L"v.r8", L"VT_R8"),
                            Point(L"big", L"v.big", L"VT_R8"), Point(L"bit1", L"v.word", L"VT_I4", L"", L"1")});
  ASSERT_TRUE(engine->Init(0));
  OPCValueSet values;
  engine->GetValueSet(values);
  EXPECT_EQ(ValueOf(values, L"big"), L"12345678.9");
  Control("clear");
  EXPECT_TRUE(engine->SetValue(L"count", 2000000.0));
  EXPECT_TRUE(engine->SetValue(L"real", 1234567.5));
  EXPECT_TRUE(engine->SetValue(L"real", 0.1 + 0.2));
  // A bit value that is no number is refused, not converted.
  EXPECT_FALSE(engine->SetValue(L"bit1", std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(engine->SetValue(L"bit1", 1e300));
  const Json::Value writes = m_sim.Calls("IOPCAsyncIO2.Write");
  ASSERT_EQ(writes.size(), 3u);
  auto written = [&](int i) { return writes[i]["args"]["values"][0]; };
  EXPECT_EQ(written(0)["vt"].asInt(), VT_UI4);
  EXPECT_EQ(written(0)["v"].asUInt64(), 2000000u);
  EXPECT_EQ(written(1)["v"].asDouble(), 1234567.5);
  EXPECT_EQ(written(2)["v"].asDouble(), 0.1 + 0.2);
  engine->Exit();
}

TEST_F(OpcEngineTest, PointByPointReadsEveryKthCall) {
  StartSim(100);
  m_settings.mainPollSleep = 10;
  auto engine = MakeEngine(ManyPoints(100));
  ASSERT_TRUE(engine->Init(0));
  OPCValueSet values;
  for (int call = 0; call < 10; ++call) engine->GetValueSet(values);
  EXPECT_EQ(m_sim.Calls("IOPCSyncIO.Read").size(), 200u);  // calls 0 and 5
  values.clear();
  engine->GetValueSet(values);
  EXPECT_EQ(ValueOf(values, L"m42"), L"42");
  engine->Exit();
}

TEST_F(OpcEngineTest, ChunkedReadsSkipParam5Three) {
  StartSim(100);
  m_settings.clientThread = 1;
  m_settings.mutilCount = 30;
  m_settings.enableSecurity = 1;  // the main cycle runs the chunked pass
  m_settings.mainPollSleep = 0;
  std::vector<DataPointEntry> points = ManyPoints(100);
  points[95].param5 = L"3";
  auto engine = MakeEngine(points);
  ASSERT_TRUE(engine->Init(0));
  OPCValueSet values;
  engine->GetValueSet(values);
  const Json::Value reads = m_sim.Calls("IOPCSyncIO.Read");
  ASSERT_EQ(reads.size(), 4u);
  EXPECT_EQ(reads[0]["args"]["server"].size(), 30u);
  EXPECT_EQ(reads[1]["args"]["server"].size(), 30u);
  EXPECT_EQ(reads[2]["args"]["server"].size(), 30u);
  EXPECT_EQ(reads[3]["args"]["server"].size(), 9u);
  EXPECT_EQ(ValueOf(values, L"m99"), L"99");
  EXPECT_EQ(ValueOf(values, L"m95"), L"<none>");  // never read, never reported
  engine->Exit();
}

TEST_F(OpcEngineTest, ReadThreadRunsChunkedPasses) {
  StartSim(10);
  m_settings.clientThread = 1;
  m_settings.mutilCount = 4;
  m_settings.pollSleepS = 0;  // still rests one step between passes
  auto engine = MakeEngine(ManyPoints(10));
  ASSERT_TRUE(engine->Init(0));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (m_sim.Calls("IOPCSyncIO.Read").size() < 6 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(m_sim.Calls("IOPCSyncIO.Read").size(), 6u);
  OPCValueSet values;
  engine->GetValueSet(values);
  EXPECT_EQ(ValueOf(values, L"m9"), L"9");
  engine->Exit();
}

TEST_F(OpcEngineTest, DataChangeRefreshesOnFirstCycleOnly) {
  StartSim();
  m_settings.async20Mode = 1;
  auto engine = MakeEngine({Point(L"real", L"v.r8", L"VT_R8")});
  ASSERT_TRUE(engine->Init(0));
  OPCValueSet values;
  engine->GetValueSet(values);
  engine->GetValueSet(values);
  EXPECT_EQ(m_sim.Calls("IOPCAsyncIO2.Refresh2").size(), 1u);
  Json::Value item;
  item["item"] = "v.r8";
  item["fields"]["value"]["vt"] = VT_R8;
  item["fields"]["value"]["v"] = 7.25;
  Control("item", item);
  Json::Value change;
  change["ids"].append("v.r8");
  Control("datachange", change);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  do {
    values.clear();
    engine->GetValueSet(values);
  } while (ValueOf(values, L"real") != L"7.25" && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(ValueOf(values, L"real"), L"7.25");
  engine->Exit();
}

TEST_F(OpcEngineTest, InitFailsWithoutProgIdOrBridge) {
  {
    auto engine = MakeEngine({});
    EXPECT_FALSE(engine->Init(0));
    EXPECT_EQ(engine->GetConnection(), nullptr);
  }
  {
    DataPointEntry point = Point(L"p", L"v.r8", L"VT_R8");
    point.param3.clear();
    auto engine = MakeEngine({point});
    EXPECT_FALSE(engine->Init(0));
  }
  UseBridge(1);
  auto engine = MakeEngine({Point(L"p", L"v.r8", L"VT_R8")});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(engine->Init(0));
  EXPECT_FALSE(engine->IsConnected());
  OPCValueSet values;
  engine->GetValueSet(values);
  EXPECT_TRUE(values.empty());  // a disconnected engine reports nothing
  engine->Exit();
  engine.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(OpcEngineTest, ReconnectAfterSimulatorRestartAndIgnoreWindow) {
  platform::time::FakeClock clock(platform::time::MakeSystemTime(2026, 3, 1, 8, 0, 0));
  platform::time::SetClock(&clock);
  StartSim();
  const int port = m_sim.Port();
  m_settings.reconnectMin = 30;
  m_settings.reconnectIgnoreMin = 5;
  m_settings.mainPollSleep = 0;  // a read on every call
  auto engine = MakeEngine({Point(L"real", L"v.r8", L"VT_R8")});
  ASSERT_TRUE(engine->Init(0));
  OPCValueSet values;
  engine->GetValueSet(values);
  ASSERT_EQ(values.size(), 1u);  // inside the window: the status point only
  EXPECT_EQ(values[0].first, L"time_update_opc0");
  EXPECT_EQ(values[0].second, L"2026-03-01 08:00:00");

  m_sim.Stop();
  ASSERT_NO_FATAL_FAILURE(StartSim(0, port));
  clock.AdvanceMs(29 * 60'000);
  engine->ReConnect();  // 29 minutes: not yet
  EXPECT_TRUE(m_sim.Calls("IOPCServer.AddGroup").empty());
  clock.AdvanceMs(60'000);
  engine->ReConnect();
  EXPECT_TRUE(engine->IsConnected());
  EXPECT_EQ(m_sim.Calls("IOPCServer.AddGroup").size(), 1u);
  EXPECT_EQ(m_sim.Calls("IOPCItemMgt.AddItems").size(), 1u);
  values.clear();
  engine->GetValueSet(values);
  EXPECT_EQ(ValueOf(values, L"real"), L"<none>");  // the window starts again
  EXPECT_EQ(ValueOf(values, L"time_update_opc0"), L"2026-03-01 08:30:00");
  clock.AdvanceMs(5 * 60'000);
  values.clear();
  engine->GetValueSet(values);
  EXPECT_EQ(ValueOf(values, L"real"), L"1.5");
  engine->Exit();
}

TEST_F(OpcEngineTest, ExitAndDestructionWithinASecond) {
  StartSim(5);
  m_settings.clientThread = 1;
  m_timing = OPCEngineTiming{};  // real one-second steps
  m_timing.initPauseMs = 1;
  auto engine = MakeEngine(ManyPoints(5));
  ASSERT_TRUE(engine->Init(0));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto start = std::chrono::steady_clock::now();
  engine->Exit();
  engine.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

// A bridge that takes the connection and never answers, with the program's own periods (10 s per
// call, 5 s between attempts): Start returns at once, the engine serves nothing and refuses
// writes without waiting, and the stop ends its attempts at once; so does a stop of Init.
TEST_F(OpcEngineTest, ASilentBridgeHoldsNeitherTheStartNorTheStop) {
  testpeer::TcpTestPeer silent;  // its backlog completes the connects; nothing is ever read
  ASSERT_TRUE(silent.Listening());
  opcsim::UseBridge(silent.Port(), kToken, opcda::BridgeSettings{}.callTimeoutMs);
  m_timing = OPCEngineTiming{};
  using Clock = std::chrono::steady_clock;
  {
    auto engine = MakeEngine({Point(L"p", L"v.r8", L"VT_R8")});
    auto start = Clock::now();
    ASSERT_TRUE(engine->Start(0));
    EXPECT_FALSE(engine->WaitStarted(Clock::now() + std::chrono::milliseconds(300), {}));
    OPCValueSet values;
    engine->GetValueSet(values);
    EXPECT_TRUE(values.empty());
    EXPECT_FALSE(engine->SetValue(L"p", 1.0));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    start = Clock::now();
    engine->Exit();
    engine.reset();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  }
  {
    // A stop asked for during the blocking form ends it as well.
    auto engine = MakeEngine({Point(L"p", L"v.r8", L"VT_R8")});
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      engine->RequestStop();
    });
    const auto start = Clock::now();
    EXPECT_FALSE(engine->Init(0));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    stopper.join();
    engine->Exit();
  }
  {
    // Nothing to connect: no start at all.
    DataPointEntry point = Point(L"p", L"v.r8", L"VT_R8");
    point.param3.clear();
    auto engine = MakeEngine({point});
    EXPECT_FALSE(engine->Start(0));
    EXPECT_FALSE(MakeEngine({})->Start(0));
  }
}

TEST_F(OpcEngineTest, StartConnectsInTheBackground) {
  StartSim();
  auto engine = MakeEngine({Point(L"real", L"v.r8", L"VT_R8")});
  ASSERT_TRUE(engine->Start(3));
  EXPECT_TRUE(engine->WaitStarted(std::chrono::steady_clock::now() + std::chrono::seconds(20), {}));
  EXPECT_EQ(engine->Index(), 3);
  OPCValueSet values;
  engine->GetValueSet(values);
  EXPECT_EQ(ValueOf(values, L"real"), L"1.5");
  engine->Exit();
}

// In data-change mode the items keep the last values the server pushed; a lost link must not let
// them go out as current: the engine counts as disconnected and reports nothing at once, and the
// points come back with the first value after the reconnect.
TEST_F(OpcEngineTest, ALostLinkMakesDataChangePointsStaleAtOnce) {
  platform::time::FakeClock clock(platform::time::MakeSystemTime(2026, 3, 1, 8, 0, 0));
  platform::time::SetClock(&clock);
  StartSim();
  const int port = m_sim.Port();
  m_settings.async20Mode = 1;
  auto engine = MakeEngine({Point(L"real", L"v.r8", L"VT_R8")});
  ASSERT_TRUE(engine->Init(0));
  OPCValueSet values;
  const auto until = [&](const std::wstring& expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
      values.clear();
      engine->GetValueSet(values);
      if (ValueOf(values, L"real") == expected) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  };
  ASSERT_TRUE(until(L"1.5"));

  m_sim.Stop();  // the bridge goes: its link closes
  EXPECT_TRUE(until(L"<none>"));
  EXPECT_FALSE(engine->IsConnected());
  EXPECT_TRUE(values.empty());
  const std::vector<DataPointEntry> points = engine->GetPointList();
  EXPECT_GE(points[0].failCount, 10);

  // Back: the keeper's reconnect, then a new value.
  ASSERT_NO_FATAL_FAILURE(StartSim(0, port));
  clock.AdvanceMs(30 * 60'000);
  engine->ReConnect();
  ASSERT_TRUE(engine->IsConnected());
  Json::Value item;
  item["item"] = "v.r8";
  item["fields"]["value"]["vt"] = VT_R8;
  item["fields"]["value"]["v"] = 8.5;
  Control("item", item);
  Json::Value change;
  change["ids"].append("v.r8");
  Control("datachange", change);
  EXPECT_TRUE(until(L"8.5"));
  engine->Exit();
}

}  // namespace
