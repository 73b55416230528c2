// The OPC client (server, group, items, sinks) against the simulated bridge: the whole path from
// the classes through the bridge client and its protocol to a bridge and back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "dataengine/sources/opc/k_group.h"
#include "dataengine/sources/opc/k_item.h"
#include "dataengine/sources/opc/k_server.h"
#include "dataengine/sources/opc/k_sinks.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/opcda/bridge_codec.h"
#include "platform/text/text.h"
#include "tests/dataengine/opc/bridge_sim.h"
#include "tests/support/test_env.h"

namespace {

const char kVendorClsid[] = "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";
const char kLegacyClsid[] = "{11111111-2222-3333-4444-555555555555}";
const char kToken[] = "bridge-token";

constexpr uint32_t kEFail = 0x80004005;
constexpr uint32_t kAccessDenied = 0x80070005;

Json::Value Strings(std::initializer_list<const char*> names) {
  Json::Value out(Json::arrayValue);
  for (const char* n : names) out.append(n);
  return out;
}

Json::Value Item(int vt, Json::Value v) {
  Json::Value item;
  item["value"]["vt"] = vt;
  item["value"]["v"] = std::move(v);
  return item;
}

Json::Value Items() {
  Json::Value items;
  items["a.int"] = Item(VT_I4, 10);
  items["a.real"] = Item(VT_R8, 2.5);
  items["a.text"] = Item(VT_BSTR, "run");
  items["a.bad"] = Item(VT_I4, 0);
  items["a.bad"]["readError"] = kEFail;
  items["a.date"] = Item(VT_DATE, 45000.5);
  return items;
}

Json::Value ServerClass(const char* progId, const char* clsid, bool dataCallback) {
  Json::Value cls;
  cls["progid"] = progId;
  cls["clsid"] = clsid;
  cls["items"] = Items();
  // Text for OPC_E_UNKNOWNITEMID only.
  cls["errors"]["3221487623"] = "unknown item";
  if (dataCallback) {
    cls["interfaces"] = Strings({"IOPCServer", "IOPCCommon", "IConnectionPointContainer", "IOPCItemProperties",
                                 "IOPCBrowseServerAddressSpace"});
    cls["points"] = Strings({"IOPCShutdown"});
    cls["groupInterfaces"] = Strings({"IOPCGroupStateMgt", "IOPCPublicGroupStateMgt", "IOPCItemMgt", "IOPCSyncIO",
                                      "IOPCAsyncIO", "IDataObject", "IOPCAsyncIO2", "IConnectionPointContainer"});
    cls["groupPoints"] = Strings({"IOPCDataCallback"});
    cls["revisedRate"] = 250;
    cls["groupName"] = "srvgroup";
  } else {
    // An OPC DA 1.0 server: no connection points on its groups.
    cls["interfaces"] = Strings({"IOPCServer", "IOPCCommon"});
    cls["groupInterfaces"] = Strings({"IOPCGroupStateMgt", "IOPCItemMgt", "IOPCSyncIO", "IOPCAsyncIO", "IDataObject"});
  }
  return cls;
}

Json::Value LocalConfig() {
  Json::Value config;
  config["token"] = kToken;
  config["classes"].append(ServerClass("Vendor.Server.1", kVendorClsid, true));
  config["classes"].append(ServerClass("Legacy.Server.1", kLegacyClsid, false));
  return config;
}

// Waits for something the bridge's receive thread does; false after the deadline.
bool WaitFor(const std::function<bool()>& done, int timeoutMs = 5'000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::wstring TextOf(CKItem* item) {
  std::wstring text;
  item->GetValueText(text);
  return text;
}

class OpcBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder = testenv::ScratchDir("opc_bridge");
    platform::files::SetProgramFolderForTesting(m_folder.string());
    ASSERT_TRUE(m_sim.Start(m_folder, "local", LocalConfig())) << m_sim.Error();
    UseSettings(kToken, 3'000);
  }
  void TearDown() override {
    opcda::ReloadSettings();
    platform::files::SetProgramFolderForTesting("");
  }

  void UseSettings(const std::string& token, int timeoutMs, int port = 0) {
    opcda::BridgeSettings settings;
    settings.bridgePort = port ? port : m_sim.Port();
    settings.callTimeoutMs = timeoutMs;
    settings.bridgeToken = token;
    opcda::SetSettingsForTesting(settings);
  }

  Json::Value Control(const char* cmd, Json::Value fields = Json::Value(Json::objectValue)) {
    fields["cmd"] = cmd;
    return m_sim.Control(fields);
  }
  void SetItem(const char* id, const char* field, Json::Value value) {
    Json::Value request;
    request["item"] = id;
    request["fields"][field] = std::move(value);
    Control("item", request);
  }

  // The day's core error file.
  std::string ErrorLog() {
    std::string all;
    if (!std::filesystem::exists(m_folder / "log")) return all;
    for (const auto& entry : std::filesystem::directory_iterator(m_folder / "log")) {
      std::string bytes;
      if (entry.path().filename().string().rfind("core_err_", 0) == 0 &&
          platform::files::ReadWholeFile(entry.path().string(), bytes)) {
        all += bytes;
      }
    }
    return all;
  }

  CKGroup* NewGroup(CKServer& server, const std::wstring& name) {
    auto* group = new CKGroup(&server);
    group->m_name = name;
    return group;
  }
  std::vector<CKItem*> NewItems(CKGroup* group, std::initializer_list<const wchar_t*> ids) {
    std::vector<CKItem*> items;
    for (const wchar_t* id : ids) {
      auto* item = new CKItem(group);
      item->m_itemId = id;
      item->m_active = 1;
      items.push_back(item);
    }
    return items;
  }

  std::filesystem::path m_folder;
  CBridgeSim m_sim;
};

TEST_F(OpcBridgeTest, LocalConnectGroupItemsAndSyncRead) {
  {
    CKServer server(L"Vendor.Server.1", L"");
    ASSERT_TRUE(server.ConnectLocal());
    EXPECT_TRUE(server.GetStatus());
    EXPECT_NE(server.m_shutdownCookie, 0u);
    EXPECT_NE(server.m_browse, nullptr);
    EXPECT_NE(server.m_itemProperties, nullptr);

    CKGroup* group = NewGroup(server, L"zaftopc");
    ASSERT_TRUE(server.AddGroup(group, false));
    EXPECT_EQ(group->m_name, L"zaftopc");  // a named group keeps its name
    EXPECT_EQ(group->m_updateRate, 250u);  // but takes the revised rate
    EXPECT_EQ(group->m_updateMode, CKGroup::kUpdateModeCallback);
    EXPECT_NE(group->DataSink(), nullptr);
    EXPECT_NE(group->m_callbackCookie, 0u);

    std::vector<CKItem*> items = NewItems(group, {L"a.int", L"a.real", L"a.text", L"a.bad", L"a.gone"});
    group->AddItems(items.data(), 5, false);
    EXPECT_EQ(group->ItemCount(), 5);
    EXPECT_EQ(items[0]->m_dataType, VT_I4);
    EXPECT_EQ(items[4]->m_added, 0);
    EXPECT_EQ(items[4]->m_quality, OPC_QUALITY_OUT_OF_SERVICE);
    EXPECT_NE(ErrorLog().find("::ERROR: OPCServer Can't AddItem a.gone(0xc0040007:unknown item)\r\n"), std::string::npos);

    // Handles sent to the server are the group's small ids, never addresses.
    const Json::Value addGroup = m_sim.Calls("IOPCServer.AddGroup");
    ASSERT_EQ(addGroup.size(), 1u);
    EXPECT_EQ(addGroup[0]["args"]["client"].asUInt(), group->ClientHandle());
    const Json::Value addItems = m_sim.Calls("IOPCItemMgt.AddItems")[0]["args"]["items"];
    for (Json::ArrayIndex i = 0; i < addItems.size(); ++i) {
      EXPECT_EQ(addItems[i]["client"].asUInt(), items[i]->m_clientHandle);
      EXPECT_TRUE(addItems[i]["path"].isNull());
      EXPECT_EQ(addItems[i]["vt"].asInt(), VT_EMPTY);
    }

    testing::internal::CaptureStdout();
    const bool read = group->ReadSync(items.data(), 5, false);
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(read);
    EXPECT_NE(console.find("ERROR: KGroup ReadSync Read MutilValue num (3/5) Failed.\r\n"), std::string::npos);
    EXPECT_EQ(TextOf(items[0]), L"10");
    EXPECT_EQ(TextOf(items[1]), L"2.5");
    EXPECT_EQ(TextOf(items[2]), L"run");
    EXPECT_EQ(items[0]->GetQualityText(), L"Good: Non-specific");
    const std::string log = ErrorLog();
    EXPECT_NE(log.find("::ERROR: OPCItem(a.gone) server handle is Null\r\n"), std::string::npos);
    EXPECT_NE(log.find("::ERROR: OPCServer Can't read a.bad(0x80004005)\r\n"), std::string::npos);
    EXPECT_NE(log.find("::ERROR: OPCServer Can't read a.gone(0xc0040001)\r\n"), std::string::npos);
    const Json::Value readCall = m_sim.Calls("IOPCSyncIO.Read")[0]["args"];
    EXPECT_EQ(readCall["source"].asInt(), OPC_DS_CACHE);
    EXPECT_EQ(readCall["server"][4].asUInt(), 0u);  // a null handle is still sent

    std::vector<CKItem*> invalid;
    ASSERT_TRUE(group->TakeInvalidHandleItems(invalid));
    EXPECT_EQ(invalid, std::vector<CKItem*>{items[4]});
    EXPECT_FALSE(group->TakeInvalidHandleItems(invalid));
    EXPECT_TRUE(invalid.empty());
  }
  // Every interface released: the bridge sees no link left.
  EXPECT_TRUE(WaitFor([&] { return Control("log")["connections"].asInt() == 0; }));
  EXPECT_EQ(m_sim.Calls("IOPCServer.RemoveGroup").size(), 1u);
  EXPECT_EQ(m_sim.Calls("IConnectionPoint.Unadvise").size(), 2u);
}

TEST_F(OpcBridgeTest, UnnamedGroupTakesTheServersNameAndRate) {
  CKServer server(L"Vendor.Server.1", L"");
  ASSERT_TRUE(server.ConnectLocal());
  CKGroup* group = NewGroup(server, L"");
  group->m_updateRate = 1000;
  ASSERT_TRUE(server.AddGroup(group, false));
  EXPECT_EQ(group->m_name, L"srvgroup");
  EXPECT_EQ(group->m_updateRate, 250u);
  EXPECT_NE(group->m_serverHandle, 0u);
}

TEST_F(OpcBridgeTest, AsyncAndSyncWritesReadsAndRefresh) {
  CKServer server(L"Vendor.Server.1", L"");
  ASSERT_TRUE(server.ConnectLocal());
  CKGroup* group = NewGroup(server, L"zaftopc");
  ASSERT_TRUE(server.AddGroup(group, false));
  std::vector<CKItem*> items = NewItems(group, {L"a.int", L"a.real", L"a.date"});
  group->AddItems(items.data(), 3, false);
  IKDataSink20* sink = group->DataSink();
  ASSERT_NE(sink, nullptr);

  // Asynchronous write: the completion comes back on the bridge's receive thread.
  std::vector<CKItem*> target{items[0]};
  EXPECT_TRUE(group->WriteAsync20(target, {L"77"}));
  std::vector<CKItem*> completed;
  ASSERT_TRUE(WaitFor([&] { return sink->TakeWriteCompletedItems(completed); }));
  EXPECT_EQ(completed, std::vector<CKItem*>{items[0]});
  EXPECT_EQ(m_sim.Calls("IOPCAsyncIO2.Write")[0]["args"]["values"][0]["v"].asInt(), 77);

  // Asynchronous read and refresh.
  EXPECT_TRUE(group->ReadAsync20(target));
  ASSERT_TRUE(WaitFor([&] { return TextOf(items[0]) == L"77"; }));
  EXPECT_FALSE(sink->m_dataArrived);
  SetItem("a.int", "value", Item(VT_I4, 5)["value"]);
  group->RefreshAsync20(false);
  ASSERT_TRUE(WaitFor([&] { return sink->m_dataArrived.load(); }));
  EXPECT_EQ(TextOf(items[0]), L"5");
  EXPECT_EQ(m_sim.Calls("IOPCAsyncIO2.Refresh2")[0]["args"]["source"].asInt(), OPC_DS_CACHE);

  // Synchronous writes tell whether they were issued.
  std::vector<CKItem*> real{items[1]};
  EXPECT_TRUE(group->WriteSync(real, {L"7.25"}));
  EXPECT_EQ(m_sim.Calls("IOPCSyncIO.Write")[0]["args"]["values"][0]["v"].asDouble(), 7.25);
  std::vector<CKItem*> date{items[2]};
  EXPECT_FALSE(group->WriteSync(date, {L"45001"}));
  EXPECT_EQ(date[0], nullptr);  // refused conversion clears the entry
  date = {items[2]};
  EXPECT_FALSE(group->WriteAsync20(date, {L"45001"}));
  SetItem("a.real", "writeError", kAccessDenied);
  real = {items[1]};
  EXPECT_FALSE(group->WriteSync(real, {L"1"}));
  EXPECT_NE(ErrorLog().find("::ERROR: OPCServer Can't write a.real(0x80070005)\r\n"), std::string::npos);
  EXPECT_EQ(m_sim.Calls("IOPCSyncIO.Write").size(), 2u);
}

TEST_F(OpcBridgeTest, ServerWithoutDataCallbackGetsOpcDa10Streams) {
  CKServer server(L"Legacy.Server.1", L"");
  ASSERT_TRUE(server.ConnectLocal());
  EXPECT_EQ(server.m_shutdownCookie, 0u);
  CKGroup* group = NewGroup(server, L"zaftopc");
  ASSERT_TRUE(server.AddGroup(group, false));
  EXPECT_EQ(group->m_updateMode, CKGroup::kUpdateModeAdvise);
  EXPECT_EQ(group->DataSink(), nullptr);
  EXPECT_NE(group->m_adviseData, 0u);
  EXPECT_NE(group->m_adviseWrite, 0u);
  const Json::Value advises = m_sim.Calls("IDataObject.DAdvise");
  ASSERT_EQ(advises.size(), 2u);
  EXPECT_EQ(advises[0]["args"]["format"].asString(), "OPCSTMFORMATDATATIME");
  EXPECT_EQ(advises[1]["args"]["format"].asString(), "OPCSTMFORMATWRITECOMPLETE");

  std::vector<CKItem*> items = NewItems(group, {L"a.int", L"a.text"});
  group->AddItems(items.data(), 2, false);
  SetItem("a.int", "value", Item(VT_I4, 33)["value"]);
  Json::Value ids;
  ids["ids"] = Strings({"a.int", "a.text"});
  Control("datachange", ids);
  ASSERT_TRUE(WaitFor([&] { return TextOf(items[0]) == L"33" && TextOf(items[1]) == L"run"; }));
  EXPECT_EQ(items[0]->m_hasTime, 1);

  server.RemoveGroups(true);
  EXPECT_EQ(m_sim.Calls("IDataObject.DUnadvise").size(), 2u);
}

TEST_F(OpcBridgeTest, ReadTransportFailuresAreLogged) {
  struct Case {
    const char* name;
    std::function<void(CKServer&)> cause;
    const char* line;
  };
  const Case cases[] = {
      {"server unavailable", [&](CKServer&) {
         Json::Value f;
         f["clsid"] = kVendorClsid;
         f["fields"]["readFailure"] = 0x800706BAu;
         Control("class", f);
       },
       "::ERROR: RPC server(opc) is unavailable\r\n"},
      {"other failure", [&](CKServer&) {
         Json::Value f;
         f["clsid"] = kVendorClsid;
         f["fields"]["readFailure"] = kEFail;
         Control("class", f);
       },
       "::ERROR: OPC Server Read Fail(0x80004005)\r\n"},
      {"no answer", [&](CKServer&) { Control("stall"); }, "::ERROR: Call the remote procedure(opc) fails.\r\n"},
      {"link lost", [&](CKServer& server) {
         Control("drop");
         WaitFor([&] { return !server.GetStatus(); });
       },
       "::ERROR: Called object(opc) has been disconnected from its clients.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value off;
    off["on"] = false;
    Control("stall", off);
    Json::Value restore;
    restore["clsid"] = kVendorClsid;
    restore["fields"]["readFailure"] = 0;
    Control("class", restore);
    UseSettings(kToken, 300);
    auto server = std::make_unique<CKServer>(L"Vendor.Server.1", L"");
    ASSERT_TRUE(server->ConnectLocal());
    CKGroup* group = NewGroup(*server, L"zaftopc");
    ASSERT_TRUE(server->AddGroup(group, false));
    std::vector<CKItem*> items = NewItems(group, {L"a.int"});
    group->AddItems(items.data(), 1, false);
    c.cause(*server);
    EXPECT_FALSE(group->ReadSync(items.data(), 1, false));
    EXPECT_NE(ErrorLog().find(c.line), std::string::npos);
    Control("stall", off);
    server.reset();
  }
}

TEST(OpcReadFailure, TransportFailuresRecordTheirCodes) {
  platform::console::SetEnabled(false);
  EXPECT_EQ(LogOPCReadFailure(RPC_E_DISCONNECTED), 35208);
  EXPECT_EQ(LogOPCReadFailure(HRESULT_RPC_S_CALL_FAILED), 35209);
  EXPECT_EQ(LogOPCReadFailure(HRESULT_RPC_S_SERVER_UNAVAILABLE), 35211);
  EXPECT_EQ(LogOPCReadFailure(E_FAIL), 0);
  platform::console::SetEnabled(true);
}

TEST_F(OpcBridgeTest, BrowsesTheAddressSpaceFlat) {
  CKServer server(L"Vendor.Server.1", L"");
  ASSERT_TRUE(server.ConnectLocal());
  ASSERT_NE(server.m_browse, nullptr);
  int ups = 0;
  while (SUCCEEDED(server.m_browse->ChangeBrowsePosition(OPC_BROWSE_UP, L"")) && ups < 10) ++ups;
  EXPECT_EQ(ups, 0);
  IEnumString* ids = nullptr;
  ASSERT_TRUE(SUCCEEDED(server.m_browse->BrowseOPCItemIDs(OPC_FLAT, L"*", VT_EMPTY, 0, &ids)));
  ASSERT_NE(ids, nullptr);
  std::vector<std::wstring> names;
  for (int pass = 0; pass < 2; ++pass) {
    ids->Reset();
    names.clear();
    LPOLESTR text = nullptr;
    uint32_t fetched = 0;
    while (ids->Next(1, &text, &fetched) == S_OK && fetched == 1) {
      names.emplace_back(text);
      CoTaskMemFree(text);
    }
  }
  ids->Release();
  EXPECT_EQ(names, (std::vector<std::wstring>{L"a.bad", L"a.date", L"a.int", L"a.real", L"a.text"}));
  const Json::Value browse = m_sim.Calls("IOPCBrowseServerAddressSpace.BrowseOPCItemIDs");
  ASSERT_EQ(browse.size(), 1u);
  EXPECT_EQ(browse[0]["args"]["type"].asInt(), OPC_FLAT);
  EXPECT_EQ(browse[0]["args"]["filter"].asString(), "*");
}

TEST_F(OpcBridgeTest, ShutdownRequestThenDrop) {
  CKServer server(L"Vendor.Server.1", L"");
  ASSERT_TRUE(server.ConnectLocal());
  ASSERT_NE(server.m_shutdownCookie, 0u);
  Json::Value reason;
  reason["reason"] = "maintenance";
  Control("shutdown", reason);
  EXPECT_TRUE(WaitFor([&] { return !server.GetStatus(); }));
  // The sink answered the request.
  const Json::Value answers = Control("log")["answers"];
  ASSERT_GE(answers.size(), 1u);
  EXPECT_EQ(answers[0]["hr"].asInt(), S_OK);
  LPWSTR text = nullptr;
  EXPECT_EQ(server.m_opcServer->GetErrorString(E_FAIL, 0, &text), RPC_E_DISCONNECTED);
}

TEST_F(OpcBridgeTest, RemoveGroupsKeepThenConnectRestoresEverythingOnce) {
  CKServer server(L"Vendor.Server.1", L"");
  ASSERT_TRUE(server.ConnectLocal());
  CKGroup* group = NewGroup(server, L"zaftopc");
  ASSERT_TRUE(server.AddGroup(group, false));
  std::vector<CKItem*> items = NewItems(group, {L"a.int", L"a.text", L"a.gone"});
  group->AddItems(items.data(), 3, false);
  Control("drop");
  ASSERT_TRUE(WaitFor([&] { return !server.GetStatus(); }));
  Control("clear");

  server.RemoveGroups(false);
  EXPECT_EQ(server.GroupCount(), 1);
  EXPECT_EQ(group->ItemCount(), 3);
  EXPECT_EQ(group->m_added, 0);
  EXPECT_EQ(group->m_itemMgt, nullptr);

  EXPECT_TRUE(server.Connect(false, GUID_NULL));  // true although a.gone fails again
  EXPECT_EQ(m_sim.Calls("IOPCServer.AddGroup").size(), 1u);
  const Json::Value addItems = m_sim.Calls("IOPCItemMgt.AddItems");
  ASSERT_EQ(addItems.size(), 1u);
  EXPECT_EQ(addItems[0]["args"]["items"].size(), 3u);
  EXPECT_EQ(server.GroupCount(), 1);
  EXPECT_EQ(group->ItemCount(), 3);
  EXPECT_EQ(group->m_added, 1);
  EXPECT_TRUE(group->ReadSync(items.data(), 2, false));
  EXPECT_EQ(TextOf(items[1]), L"run");
}

TEST_F(OpcBridgeTest, WrongTokenOrNoBridgeIsAnUnreachableBridge) {
  const struct {
    const char* name;
    std::string token;
    bool closedPort;
  } cases[] = {{"wrong token", "not-the-token", false}, {"no bridge at the port", kToken, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int port = 0;
    if (c.closedPort) {
      // A port that was free a moment ago: nothing listens there.
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      port = ntohs(a.sin_port);
      ::close(fd);
    }
    UseSettings(c.token, 2'000, port);
    CKServer server(L"Vendor.Server.1", L"");
    EXPECT_FALSE(server.ConnectLocal());
    CLSID clsid;
    EXPECT_EQ(CLSIDFromProgID(L"Vendor.Server.1", &clsid), HRESULT_RPC_S_SERVER_UNAVAILABLE);
    GUID vendor;
    GuidFromString(platform::text::Utf8ToWide(kVendorClsid), vendor);
    EXPECT_FALSE(server.ConnectRemote(vendor));
    MULTI_QI request{&IID_IOPCServer, nullptr, S_OK};
    EXPECT_EQ(CoCreateInstanceEx(vendor, nullptr, CLSCTX_SERVER, nullptr, 1, &request),
              HRESULT_RPC_S_SERVER_UNAVAILABLE);
    EXPECT_EQ(request.hr, HRESULT_RPC_S_SERVER_UNAVAILABLE);
  }
  EXPECT_TRUE(m_sim.Calls("").empty());  // nothing past the hello
}

TEST_F(OpcBridgeTest, MalformedFramesCloseTheLink) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"not JSON", opcda::EncodeFrame("{bad json")},
      {"not an object", opcda::EncodeFrame("[1,2]")},
      {"oversized length", std::string("\x7F\xFF\xFF\xFF", 4)},
      {"reply without hr", opcda::EncodeFrame("{\"re\":999}")},
      {"callback arguments not an object",
       opcda::EncodeFrame("{\"cb\":1,\"cookie\":1,\"iface\":\"IOPCShutdown\",\"method\":\"x\",\"args\":[]}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CKServer server(L"Vendor.Server.1", L"");
    ASSERT_TRUE(server.ConnectLocal());
    ASSERT_TRUE(server.GetStatus());
    Json::Value raw;
    raw["bytes"] = opcda::Base64Encode(c.bytes);
    Control("raw", raw);
    EXPECT_TRUE(WaitFor([&] { return !server.GetStatus(); }));
    OPCSERVERSTATUS* status = nullptr;
    EXPECT_EQ(server.m_opcServer->GetStatus(&status), RPC_E_DISCONNECTED);
  }
  const std::string log = ErrorLog();
  EXPECT_NE(log.find("::ERROR: OPC bridge 127.0.0.1: malformed frame, link closed\r\n"), std::string::npos);
  EXPECT_NE(log.find("::ERROR: OPC bridge 127.0.0.1: frame length out of bounds, link closed\r\n"), std::string::npos);
}

TEST_F(OpcBridgeTest, RemoteServerFoundInTheHostsServerListLastMatchWins) {
  Json::Value remote;
  remote["token"] = kToken;
  remote["classes"].append(ServerClass("Vendor.Server.1", "{A0000000-0000-0000-0000-000000000001}", true));
  remote["classes"].append(ServerClass("Other.Server.1", "{A0000000-0000-0000-0000-000000000002}", true));
  remote["classes"].append(ServerClass("Vendor.Server.2", "{A0000000-0000-0000-0000-000000000003}", true));
  remote["classes"][1]["local"] = false;
  CBridgeSim second;
  ASSERT_TRUE(second.Start(m_folder, "remote", remote, "127.0.0.2", m_sim.Port())) << second.Error();

  // The server list of the host, as the connection asks it.
  COSERVERINFO info;
  std::wstring host = L"127.0.0.2";
  info.pwszName = host.data();
  MULTI_QI request{&IID_IOPCServerList, nullptr, S_OK};
  ASSERT_EQ(CoCreateInstanceEx(CLSID_OPCServerList, nullptr, CLSCTX_REMOTE_SERVER, &info, 1, &request), S_OK);
  auto* list = static_cast<IOPCServerList*>(request.pItf);
  IEnumGUID* classes = nullptr;
  ASSERT_EQ(list->EnumClassesOfCategories(1, &CATID_OPCDAServer20, 1, &CATID_OPCDAServer20, &classes), S_OK);
  CLSID found = GUID_NULL;
  GUID clsid;
  uint32_t fetched = 0;
  while (classes->Next(1, &clsid, &fetched) == S_OK && fetched == 1) {
    LPOLESTR progId = nullptr;
    LPOLESTR user = nullptr;
    if (SUCCEEDED(list->GetClassDetails(clsid, &progId, &user)) && progId &&
        std::wstring(progId).find(L"Vendor.Server") != std::wstring::npos) {
      found = clsid;
    }
    CoTaskMemFree(progId);
    CoTaskMemFree(user);
  }
  classes->Release();
  list->Release();
  EXPECT_EQ(GuidToString(found), L"{A0000000-0000-0000-0000-000000000003}");

  CKServer server(L"Vendor.Server", L"127.0.0.2");
  ASSERT_TRUE(server.ConnectRemote(found));
  EXPECT_TRUE(server.GetStatus());
  const Json::Value creates = second.Calls("");
  bool createdThere = false;
  for (const auto& call : creates) {
    createdThere = createdThere || (call["op"].asString() == "create" &&
                                    call["clsid"].asString() == "{A0000000-0000-0000-0000-000000000003}");
  }
  EXPECT_TRUE(createdThere);
  EXPECT_TRUE(m_sim.Calls("").empty());  // the local bridge was never asked
}

TEST(OpcServerOffline, RemoveGroupsDeleteWithoutAServer) {
  CKServer server(L"Vendor.Server.1", L"");
  for (int g = 0; g < 2; ++g) {
    auto* group = new CKGroup(&server);
    server.AddGroup(group, false);
    CKItem* items[] = {new CKItem(group), new CKItem(group)};
    group->AddItems(items, 2, false);
    EXPECT_FALSE(group->ReadSync(items, 2, false));
  }
  EXPECT_EQ(server.GroupCount(), 2);
  server.RemoveGroups(true);
  EXPECT_EQ(server.GroupCount(), 0);
  EXPECT_EQ(server.FirstGroup(), nullptr);
}

}  // namespace
