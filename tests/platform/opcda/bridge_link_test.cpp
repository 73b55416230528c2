// The bridge client against a bridge of the test's own that misbehaves in one way each: a reply
// nested past every sane depth, a call that is never answered, a greeting that is never answered,
// refused or cut; bridge work cut short by the caller's cancel scope, and the link-lost flag.
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "platform/opcda/bridge_codec.h"
#include "platform/opcda/opc.h"
#include "tests/support/tcp_test_peer.h"

namespace {

std::mutex g_logLock;
std::vector<std::wstring> g_log;

void KeepLine(const std::wstring& line) {
  std::lock_guard<std::mutex> guard(g_logLock);
  g_log.push_back(line);
}

bool Logged(const std::wstring& part) {
  std::lock_guard<std::mutex> guard(g_logLock);
  for (const auto& line : g_log) {
    if (line.find(part) != std::wstring::npos) return true;
  }
  return false;
}


class BridgeLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_peer.Listening());
    {
      std::lock_guard<std::mutex> guard(g_logLock);
      g_log.clear();
    }
    opcda::SetLogSink(KeepLine);
    opcda::BridgeSettings settings;
    settings.bridgePort = m_peer.Port();
    settings.callTimeoutMs = 400;
    opcda::SetSettingsForTesting(settings);
  }
  void TearDown() override {
    opcda::SetLogSink(nullptr);
    opcda::ReloadSettings();
  }

  // The next request the client sent, parsed; null when none came in time.
  Json::Value NextRequest() {
    const std::string head = m_peer.Receive(4, 3000);
    if (head.size() != 4) return Json::Value();
    const uint32_t n = (static_cast<uint32_t>(static_cast<uint8_t>(head[0])) << 24) |
                       (static_cast<uint32_t>(static_cast<uint8_t>(head[1])) << 16) |
                       (static_cast<uint32_t>(static_cast<uint8_t>(head[2])) << 8) | static_cast<uint8_t>(head[3]);
    const std::string text = m_peer.Receive(n, 3000);
    Json::Value request;
    Json::Reader().parse(text, request);
    return request;
  }
  void Answer(const Json::Value& request, const std::string& out = "{}") {
    m_peer.Send(opcda::EncodeFrame("{\"re\":" + std::to_string(request["id"].asUInt()) + ",\"hr\":0,\"out\":" + out +
                                   ",\"results\":[0]}"));
  }

  // Creates the server object on a link whose hello and create the peer answers.
  IOPCServer* Create() {
    GUID clsid;
    GuidFromString(L"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}", clsid);
    MULTI_QI request{&IID_IOPCServer, nullptr, S_OK};
    std::thread bridge([&] {
      if (!m_peer.Accept(3000)) return;
      Answer(NextRequest());  // hello
      Answer(NextRequest());  // create
    });
    const HRESULT hr = CoCreateInstanceEx(clsid, nullptr, CLSCTX_SERVER, nullptr, 1, &request);
    bridge.join();
    return SUCCEEDED(hr) ? static_cast<IOPCServer*>(request.pItf) : nullptr;
  }

  testpeer::TcpTestPeer m_peer;
};

TEST_F(BridgeLinkTest, ADeeplyNestedHelloReplyIsRefusedAndTheProcessGoesOn) {
  // 1,001 arrays deep: 2,006 bytes on the wire, past the JSON library's own stack limit.
  const std::string deep = std::string(1001, '[') + std::string(1001, ']');
  ASSERT_EQ(opcda::EncodeFrame(deep).size(), 2006u);
  for (const std::string& reply : {deep, "{\"re\":1,\"hr\":0,\"out\":" + deep + "}"}) {
    SCOPED_TRACE(reply.size());
    std::thread bridge([&] {
      if (!m_peer.Accept(3000)) return;
      NextRequest();
      m_peer.Send(opcda::EncodeFrame(reply));
      m_peer.WaitForClose(3000);
    });
    GUID clsid;
    GuidFromString(L"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}", clsid);
    MULTI_QI request{&IID_IOPCServer, nullptr, S_OK};
    EXPECT_EQ(CoCreateInstanceEx(clsid, nullptr, CLSCTX_SERVER, nullptr, 1, &request), HRESULT_RPC_S_SERVER_UNAVAILABLE);
    bridge.join();
    EXPECT_EQ(request.pItf, nullptr);
  }
  EXPECT_TRUE(Logged(L"ERROR: OPC bridge 127.0.0.1: frame refused (nested deeper than 64), link closed"));
  // A well-formed bridge is still served afterwards.
  IOPCServer* server = Create();
  ASSERT_NE(server, nullptr);
  server->Release();
}

TEST_F(BridgeLinkTest, ACallPastItsDeadlineClosesTheLinkAndLaterCallsFailAtOnce) {
  IOPCServer* server = Create();
  ASSERT_NE(server, nullptr);
  // The bridge takes the next request and never answers it.
  std::thread bridge([&] {
    NextRequest();
    m_peer.WaitForClose(3000);
  });
  OPCSERVERSTATUS* status = nullptr;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server->GetStatus(&status), HRESULT_RPC_S_CALL_FAILED);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(350));
  bridge.join();  // the client closed the link
  EXPECT_TRUE(Logged(L"no reply within 400 ms, link closed"));
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(server->GetStatus(&status), RPC_E_DISCONNECTED);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  server->Release();
}

TEST_F(BridgeLinkTest, AGreetingThatFailsIsReportedAsWhatHappened) {
  const struct {
    const char* name;
    std::function<void(const Json::Value& hello)> bridge;
    const wchar_t* logged;
  } cases[] = {
      {"silent", [&](const Json::Value&) { m_peer.WaitForClose(3000); },
       L"ERROR: OPC bridge 127.0.0.1: the bridge accepted the connection but did not answer the greeting within 400 "
       L"ms, link closed"},
      {"closes", [&](const Json::Value&) { m_peer.Close(); },
       L"ERROR: OPC bridge 127.0.0.1: the bridge closed the connection before answering the greeting"},
      {"refuses",
       [&](const Json::Value& hello) {
         m_peer.Send(opcda::EncodeFrame("{\"re\":" + std::to_string(hello["id"].asUInt()) + ",\"hr\":2147942405}"));
         m_peer.WaitForClose(3000);
       },
       L"ERROR: OPC bridge 127.0.0.1: the bridge refused the connection (greeting answered with 0x80070005)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> guard(g_logLock);
      g_log.clear();
    }
    std::thread bridge([&] {
      if (!m_peer.Accept(3000)) return;
      c.bridge(NextRequest());
    });
    GUID clsid;
    GuidFromString(L"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}", clsid);
    MULTI_QI request{&IID_IOPCServer, nullptr, S_OK};
    EXPECT_EQ(CoCreateInstanceEx(clsid, nullptr, CLSCTX_SERVER, nullptr, 1, &request), HRESULT_RPC_S_SERVER_UNAVAILABLE);
    bridge.join();
    std::lock_guard<std::mutex> guard(g_logLock);
    // One line, saying what happened, and nothing about a refusal the bridge never made.
    ASSERT_EQ(g_log.size(), 1u);
    EXPECT_EQ(g_log[0], std::wstring(c.logged) + L"\r\n");
  }
}

TEST_F(BridgeLinkTest, ACancelScopeCutsAConnectAndACallShort) {
  opcda::BridgeSettings settings = opcda::Settings();
  settings.callTimeoutMs = 20000;
  opcda::SetSettingsForTesting(settings);
  GUID clsid;
  GuidFromString(L"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}", clsid);
  std::atomic<bool> stop{false};
  opcda::CallCancelScope scope([&] { return stop.load(); });
  {
    // A connect that never completes: the listener's queue is full and it never accepts.
    testpeer::TcpTestPeer full("127.0.0.1", 0, 0);
    testpeer::BacklogFiller filler(full.Port(), 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    settings.bridgePort = full.Port();
    opcda::SetSettingsForTesting(settings);
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      stop = true;
    });
    const auto start = std::chrono::steady_clock::now();
    MULTI_QI request{&IID_IOPCServer, nullptr, S_OK};
    EXPECT_EQ(CoCreateInstanceEx(clsid, nullptr, CLSCTX_SERVER, nullptr, 1, &request), HRESULT_RPC_S_SERVER_UNAVAILABLE);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    stopper.join();
    stop = false;
  }
  // A greeting that is never answered.
  settings.bridgePort = m_peer.Port();
  opcda::SetSettingsForTesting(settings);
  std::thread bridge([&] {
    if (!m_peer.Accept(3000)) return;
    NextRequest();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
    m_peer.WaitForClose(5000);  // the client closes the link it gave up
  });
  const auto start = std::chrono::steady_clock::now();
  MULTI_QI request{&IID_IOPCServer, nullptr, S_OK};
  EXPECT_EQ(CoCreateInstanceEx(clsid, nullptr, CLSCTX_SERVER, nullptr, 1, &request), HRESULT_RPC_S_SERVER_UNAVAILABLE);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  bridge.join();
  EXPECT_TRUE(Logged(L"call given up for the stop, link closed"));
  // While cancelled, nothing new is even tried.
  EXPECT_EQ(CoCreateInstanceEx(clsid, nullptr, CLSCTX_SERVER, nullptr, 1, &request), HRESULT_RPC_S_SERVER_UNAVAILABLE);
  EXPECT_FALSE(m_peer.Accept(200));
  EXPECT_TRUE(opcda::CallCancelled());
}

// A bridge that stops reading: a request larger than the socket buffers stays stuck in the send,
// which gives up at the stop as the wait for a reply does.
TEST_F(BridgeLinkTest, ASendToABridgeThatStoppedReadingGivesUpAtTheStop) {
  opcda::BridgeSettings settings = opcda::Settings();
  // A call deadline far beyond the bound below, so that the bound tells the stop from the deadline
  // even on a busy machine, where building the 16 MiB frame alone can take seconds.
  settings.callTimeoutMs = 120000;
  opcda::SetSettingsForTesting(settings);
  IOPCServer* server = Create();
  ASSERT_NE(server, nullptr);
  std::atomic<bool> stop{false};
  opcda::CallCancelScope scope([&] { return stop.load(); });
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
  });
  const std::wstring name(16u << 20, L'g');  // 16 MiB in one frame, more than loopback buffers
  OPCHANDLE handle = 0;
  uint32_t rate = 0;
  IUnknown* group = nullptr;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(FAILED(server->AddGroup(name.c_str(), 1, 500, 1, nullptr, nullptr, 0, &handle, &rate, IID_IOPCItemMgt, &group)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  stopper.join();
  server->Release();
}

TEST_F(BridgeLinkTest, TheLinkLostFlagTurnsWhenTheBridgeGoes) {
  EXPECT_EQ(opcda::LinkLostFlag(nullptr), nullptr);
  IOPCServer* server = Create();
  ASSERT_NE(server, nullptr);
  const auto lost = opcda::LinkLostFlag(server);
  ASSERT_NE(lost, nullptr);
  EXPECT_FALSE(lost->load());
  m_peer.Close();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!lost->load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(lost->load());
  server->Release();
}

}  // namespace
