// The bridge client against a bridge of the test's own that misbehaves in one way each: a reply
// nested past every sane depth, and a call that is never answered.
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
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

}  // namespace
