// The OPC server connection against the simulated bridge: connect and add items, reads with the
// quality check, chunked reads, typed writes, item reload and reconnect.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dataengine/sources/opc/k_group.h"
#include "dataengine/sources/opc/k_item.h"
#include "dataengine/sources/opc/k_server.h"
#include "dataengine/sources/opc/opc_connection.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "tests/dataengine/opc/bridge_sim.h"
#include "tests/dataengine/opc/opc_sim_config.h"
#include "tests/support/test_env.h"

namespace {

using opcsim::Item;
using opcsim::kClsid;

// The simulator's configuration and UseBridge both get this token, so the two ends of the link
// agree on it.
const char kToken[] = "conn-token";

// Builds the address space the simulated server offers: six fixed items, plus "many.0" up to
// "many.(extra-1)", each holding its own index so a bulk read can be checked by name. Tests count
// these items, so a new fixed item changes the total the auto browse test expects.
Json::Value ServerItems(int extra = 0) {
  Json::Value items;
  items["s.int"] = Item(VT_I4, 10);
  items["s.real"] = Item(VT_R8, 2.5);
  items["s.text"] = Item(VT_BSTR, "run mode");
  items["s.flag"] = Item(VT_BOOL, true);
  // The third argument is the quality; this is the one item here that gives its own.
  items["s.override"] = Item(VT_I4, 7, 0xD8);
  items["s.date"] = Item(VT_DATE, 45000.5);
  for (int i = 0; i < extra; ++i) items["many." + std::to_string(i)] = Item(VT_I4, i);
  return items;
}

Json::Value Config(int extra = 0) { return opcsim::Config(kToken, ServerItems(extra)); }

DataPointEntry Point(const std::wstring& name, const std::wstring& itemId, const std::wstring& type = L"") {
  DataPointEntry point;
  point.name = name;
  point.sourceType = L"OPC";
  point.param1 = itemId;
  point.param2 = type;
  point.param3 = L"Vendor.Server";
  return point;
}

// Six points for six items, but s.gone is not in ServerItems, so the server refuses it while the
// client still keeps an item for it. The counts of 6 in the manual browse tests include that
// refused item.
std::vector<DataPointEntry> Points() {
  return {Point(L"p_int", L"s.int", L"VT_I4"), Point(L"p_real", L"s.real", L"VT_R8"),
          Point(L"p_text", L"s.text", L"VT_BSTR"), Point(L"p_flag", L"s.flag"),
          Point(L"p_override", L"s.override", L"VT_I4"), Point(L"p_gone", L"s.gone", L"VT_I4")};
}

class OpcConnectionTest : public ::testing::Test {
 protected:
  // The program folder is moved to a scratch folder before anything can log, and the reload pause
  // is cut to zero so that reload and reconnect tests do not wait.
  void SetUp() override {
    m_folder = testenv::ScratchDir("opc_connection");
    platform::files::SetProgramFolderForTesting(m_folder.string());
    platform::console::SetEnabled(false);
    SetOPCReloadPauseMsForTesting(0);
  }
  // The settings changed in SetUp and by UseBridge belong to the process, not to the fixture, so
  // they are put back for the tests that run afterwards.
  void TearDown() override {
    opcda::ReloadSettings();
    platform::console::SetEnabled(true);
    platform::files::SetProgramFolderForTesting("");
    SetOPCReloadPauseMsForTesting(1000);
  }
  // The port is known only once the simulator runs, so Start has to come before UseBridge. The
  // return type must stay void because ASSERT_TRUE leaves the function with a plain return.
  void StartSim(int extra = 0) {
    ASSERT_TRUE(m_sim.Start(m_folder, "conn", Config(extra))) << m_sim.Error();
    opcsim::UseBridge(m_sim.Port(), kToken, 3'000);
  }
  // The program id and point list must be set before ConnectAndAddItems, which takes its items
  // from that list. The chunk argument limits how many items go into one AddItems call.
  bool Connect(COPCConnection_ManualBrowse& connection, std::vector<DataPointEntry> points, bool checkOff = false,
               int chunk = 1000) {
    connection.SetProgID(L"Vendor.Server.1");
    connection.SetPointList(points);
    return connection.ConnectAndAddItems(L"127.0.0.1", checkOff, 0, 500, 0, chunk, 0);
  }
  // Works on its own copy of the fields, adding the command name; the default is an empty object
  // for commands without arguments.
  Json::Value Control(const char* cmd, Json::Value fields = Json::Value(Json::objectValue)) {
    fields["cmd"] = cmd;
    return m_sim.Control(fields);
  }

  std::filesystem::path m_folder;
  // GoogleTest builds a new fixture for each test, so the record of calls starts empty every time.
  CBridgeSim m_sim;
};

TEST_F(OpcConnectionTest, ConnectAddsGroupAndItemsAndReadsWithQualityCheck) {
  StartSim();
  COPCConnection_ManualBrowse connection;
  ASSERT_TRUE(Connect(connection, Points()));
  ASSERT_NE(connection.Group(), nullptr);
  EXPECT_EQ(connection.Group()->m_name, L"zaftopc");
  EXPECT_EQ(connection.Group()->m_updateMode, CKGroup::kUpdateModeCallback);
  EXPECT_EQ(connection.ItemCount(), 6u);
  // Connecting uses up the point list, which is why the reconnect test has to set it again.
  EXPECT_TRUE(connection.PointList().empty());
  EXPECT_EQ(connection.GetItemIdOfPoint(L"p_real"), L"s.real");
  EXPECT_EQ(connection.GetItemIdOfPoint(L"nope"), L"");
  // Before any value: the canonical type the server gave; none for an unknown point.
  EXPECT_EQ(connection.GetItemDataType(L"p_real"), VT_R8);
  EXPECT_EQ(connection.GetItemDataType(L"nope"), 0);

  std::wstring text;
  EXPECT_TRUE(connection.ReadPointValue(text, L"p_text"));
  EXPECT_EQ(text, L"run");  // the first word
  bool flag = false;
  ASSERT_TRUE(connection.ReadPointValue(text, L"p_flag"));
  EXPECT_TRUE(connection.ReadPointValue(flag, L"p_flag"));
  EXPECT_TRUE(flag);
  EXPECT_TRUE(connection.GetItemValue(L"s.int", text, false));
  EXPECT_EQ(text, L"10");
  // 0xD8 is good with a local override, but only 192 counts.
  EXPECT_FALSE(connection.GetItemValue(L"s.override", text, false));
  EXPECT_FALSE(connection.GetItemValue(L"s.gone", text, false));  // not added on the server
  EXPECT_FALSE(connection.GetItemValue(L"", text, false));

  OPCReadEntryMap entries;
  for (const wchar_t* name : {L"p_int", L"p_real", L"p_override", L"p_gone", L"nope"}) {
    // Entries start with stale text and a true flag, so the checks below show that ReadItems
    // clears failed entries and does not merely skip them.
    entries[name] = OPCReadEntry{name, L"stale", VT_I4, 0, true};
  }
  // The call succeeds although three of the five entries fail; the outcome of each point is in its
  // own readOK.
  ASSERT_TRUE(connection.ReadItems(entries));
  EXPECT_TRUE(entries[L"p_int"].readOK);
  EXPECT_EQ(entries[L"p_int"].valueText, L"10");
  EXPECT_EQ(entries[L"p_real"].valueText, L"2.5");
  for (const wchar_t* name : {L"p_override", L"p_gone", L"nope"}) {
    SCOPED_TRACE(std::string(name, name + std::wcslen(name)));
    EXPECT_FALSE(entries[name].readOK);
    EXPECT_EQ(entries[name].valueText, L"");
  }
  OPCReadEntryMap empty;
  EXPECT_FALSE(connection.ReadItems(empty));
  connection.Disconnect();
}

// With the check off, the same 0xD8 item that is refused in the test above gives its value 7.
TEST_F(OpcConnectionTest, QualityCheckOffAcceptsOverride) {
  StartSim();
  COPCConnection_ManualBrowse connection;
  ASSERT_TRUE(Connect(connection, Points(), true));
  std::wstring text;
  EXPECT_TRUE(connection.GetItemValue(L"s.override", text, false));
  EXPECT_EQ(text, L"7");
  connection.Disconnect();
}

TEST_F(OpcConnectionTest, TypedWritesReachTheItems) {
  StartSim();
  COPCConnection_ManualBrowse connection;
  ASSERT_TRUE(Connect(connection, Points()));
  EXPECT_TRUE(connection.WritePointValue(int32_t{-2}, L"p_int"));
  EXPECT_TRUE(connection.WritePointValue(2.25, L"p_real"));
  EXPECT_TRUE(connection.WritePointValue(false, L"p_flag"));
  EXPECT_FALSE(connection.WritePointValue(1.0, L"nope"));     // no item id
  EXPECT_FALSE(connection.WriteItemValue(1.0, L"s.missing"));  // no item
  // Text goes through the synchronous interface, while the typed writes above go through the
  // asynchronous one; the two are counted apart below.
  EXPECT_TRUE(connection.SetItemValueSync(L"s.int", L"33"));
  EXPECT_FALSE(connection.SetItemValueSync(L"s.gone", L"1"));  // not added

  // A write the client cannot issue (a date item takes no text) is not reported as written.
  COPCConnection_ManualBrowse dated;
  ASSERT_TRUE(Connect(dated, {Point(L"p_date", L"s.date", L"VT_R8")}));
  EXPECT_FALSE(dated.WritePointValue(1.0, L"p_date"));
  dated.Disconnect();

  // The record covers both connections, so exactly three calls also prove that the unknown point,
  // the missing item and the date write never reached the server.
  const Json::Value writes = m_sim.Calls("IOPCAsyncIO2.Write");
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0]["args"]["values"][0]["v"].asInt(), -2);
  EXPECT_DOUBLE_EQ(writes[1]["args"]["values"][0]["v"].asDouble(), 2.25);
  EXPECT_EQ(m_sim.Calls("IOPCSyncIO.Write").size(), 1u);
  connection.Disconnect();
}

// 2500 points with a chunk of 1000 must give three AddItems calls of 1000, 1000 and 500.
TEST_F(OpcConnectionTest, ManyItemsAddedInChunks) {
  StartSim(2500);
  std::vector<DataPointEntry> points;
  for (int i = 0; i < 2500; ++i) {
    points.push_back(Point(L"m" + std::to_wstring(i), L"many." + std::to_wstring(i), L"VT_I4"));
  }
  COPCConnection_ManualBrowse connection;
  ASSERT_TRUE(Connect(connection, points, false, 1000));
  const Json::Value adds = m_sim.Calls("IOPCItemMgt.AddItems");
  ASSERT_EQ(adds.size(), 3u);
  EXPECT_EQ(adds[0]["args"]["items"].size(), 1000u);
  EXPECT_EQ(adds[1]["args"]["items"].size(), 1000u);
  EXPECT_EQ(adds[2]["args"]["items"].size(), 500u);
  EXPECT_TRUE(connection.PointList().empty());

  // A chunked read of more than one server call's worth.
  OPCReadEntryMap entries;
  for (int i = 0; i < 600; ++i) {
    const std::wstring name = L"m" + std::to_wstring(i);
    entries[name] = OPCReadEntry{name, L"", VT_I4, i, false};
  }
  ASSERT_TRUE(connection.ReadItems(entries));
  EXPECT_EQ(m_sim.Calls("IOPCSyncIO.Read").size(), 2u);
  EXPECT_EQ(entries[L"m599"].valueText, L"599");
  connection.Disconnect();
}

TEST_F(OpcConnectionTest, InvalidHandleItemReloadedAtServerCheck) {
  StartSim();
  COPCConnection_ManualBrowse connection;
  ASSERT_TRUE(Connect(connection, Points()));
  CKItem* gone = connection.FindItem(L"s.gone");
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->m_added, 0);
  // ReadSync takes an array of item pointers and a count, so the single item is wrapped in one.
  // This read matters for its failure: the invalid handle is what the later server check acts on.
  CKItem* one[] = {gone};
  connection.Group()->ReadSync(one, 1, false);  // the server answers with an invalid handle

  // The item turns up on the server; the check reloads it.
  Json::Value fields;
  fields["clsid"] = kClsid;
  // The full item set is sent again along with s.gone, so the items already in use stay on the
  // server.
  fields["fields"]["items"] = ServerItems();
  fields["fields"]["items"]["s.gone"] = Item(VT_I4, 5);
  Control("class", fields);
  testing::internal::CaptureStdout();
  // SetUp turned the console off, so it is switched on just for the check, inside the capture.
  platform::console::SetEnabled(true);
  connection.CheckServerStatus();
  platform::console::SetEnabled(false);
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_NE(console.find("INFO : OPC Engine(0):ReloadItem Async20(1).\r\n"), std::string::npos) << console;
  // The reload works on the existing CKItem, so the pointer found before it is still the one to
  // look at.
  EXPECT_EQ(gone->m_added, 1);
  std::wstring text;
  EXPECT_TRUE(connection.GetItemValue(L"s.gone", text, false));
  EXPECT_EQ(text, L"5");
  connection.Disconnect();
}

TEST_F(OpcConnectionTest, ReconnectKeepsOneGroupAndOneItemSet) {
  StartSim();
  COPCConnection_ManualBrowse connection;
  ASSERT_TRUE(Connect(connection, Points()));
  Control("drop");
  std::wstring text;
  EXPECT_FALSE(connection.GetItemValue(L"s.int", text, false));
  // Empties the call record, so the counts below cover the reconnect alone and not the first
  // connection.
  Control("clear");
  connection.SetPointList(Points());
  // Connect takes no arguments and relies on what the earlier ConnectAndAddItems call was given.
  ASSERT_TRUE(connection.Connect());
  EXPECT_EQ(m_sim.Calls("IOPCServer.AddGroup").size(), 1u);
  const Json::Value adds = m_sim.Calls("IOPCItemMgt.AddItems");
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0]["args"]["items"].size(), 6u);
  // The client's own counts must not grow either: a second group or 12 items would mean the old
  // ones were kept beside the new.
  EXPECT_EQ(connection.Server()->GroupCount(), 1);
  EXPECT_EQ(connection.Group()->ItemCount(), 6);
  EXPECT_TRUE(connection.GetItemValue(L"s.int", text, false));
  EXPECT_EQ(text, L"10");
  connection.Disconnect();
}

TEST_F(OpcConnectionTest, AutoBrowseAddsTheWholeAddressSpace) {
  StartSim();
  COPCConnection_AutoBrowse connection;
  connection.SetProgID(L"Vendor.Server.1");
  connection.SetPointList({Point(L"p_int", L"s.int")});
  ASSERT_TRUE(connection.ConnectAndAddItems(L"localhost", false, 1, 500, 0, 1000, 0));
  // One point was listed, yet all six server items are added. They are not the six of Points():
  // s.date is in and s.gone is not.
  EXPECT_EQ(connection.ItemCount(), 6u);
  std::wstring text;
  EXPECT_TRUE(connection.ReadPointValue(text, L"p_int"));  // the cached value
  connection.Disconnect();
}

TEST_F(OpcConnectionTest, UnreachableBridgeOrEmptyListFails) {
  opcsim::UseBridge(1, kToken, 1'000);  // nothing listens there
  COPCConnection_ManualBrowse connection;
  EXPECT_FALSE(Connect(connection, Points()));
  EXPECT_FALSE(connection.IsConnected());
  EXPECT_FALSE(connection.Connect());
  COPCConnection_ManualBrowse empty;
  EXPECT_FALSE(Connect(empty, {}));
}

TEST_F(OpcConnectionTest, DebugLogFileHasStampAndText) {
  // Writing the debug log needs neither a server nor a connection.
  COPCConnection connection;
  connection.WriteDebugLog(L"hello\r\n");
  // Code page 936 like the other log files: the full-width '！' is A3 A1.
  connection.WriteDebugLog(L"ok\uFF01\r\n");
  bool found = false;
  for (const auto& entry : std::filesystem::directory_iterator(m_folder / "log")) {
    std::string bytes;
    if (entry.path().filename().string().rfind("opc_debug_", 0) == 0 &&
        platform::files::ReadWholeFile(entry.path().string(), bytes)) {
      // Each line is a 19-byte stamp, "::" and the text. The first takes 19 + 2 + 7 = 28 bytes, so
      // the second stamp starts at 28 and its text at 47. The second text is 6 bytes, as the
      // full-width mark takes two, giving 55 in all.
      found = bytes.size() == 2 * (19 + 2) + 7 + 6 && bytes.substr(19, 9) == "::hello\r\n" &&
              bytes.substr(28 + 19) == "::ok\xA3\xA1\r\n";
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace
