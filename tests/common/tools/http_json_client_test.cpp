/*
 * Posts JSON through HttpJsonClient to a small HTTP server inside the test process and checks both
 * ends of the exchange. A test sets the stub's reply first, posts, then compares the returned text
 * and the requests the stub recorded. The fixture gives every test a new stub. The rule running
 * through the failure cases is that PostJson returns false and leaves the caller's reply string
 * untouched.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/settings/install_settings.h"
#include "common/tools/http_json_client.h"
#include "tests/support/http_stub.h"

namespace {

using testpeer::HttpStub;
using testpeer::HttpStubReply;

// Has no line end of its own. The client also takes a header block that ends in one, as a later
// post shows.
const std::wstring kJsonHeader = L"Content-Type: application/json";

class HttpJsonClientTest : public ::testing::Test {
 protected:
  // A fatal failure here makes the framework skip the test body, so no test posts to a stub that
  // is not listening.
  void SetUp() override { ASSERT_TRUE(m_stub.Listening()); }
  HttpStub m_stub;
};

TEST_F(HttpJsonClientTest, PostsBodyToPathOnOneKeptConnection) {
  HttpStubReply answer;
  answer.body = "{\"result\":\"\xE6\xB8\xA9\xE5\xBA\xA6 ok\"}";
  m_stub.SetReply(answer);
  // The path has no leading slash, and the request target checked below has one, so the client
  // adds it.
  HttpJsonClient client(L"127.0.0.1", m_stub.Port(), L"tool/evalStringExpression");

  // The characters >, & and < must arrive as they are, neither URL-encoded nor escaped.
  const std::string body = "{\"str\":\"a>1 && b<2\",\"mode\":\"1\",\"actTime\":\"\"}";
  std::wstring reply;
  ASSERT_TRUE(client.PostJson(body, kJsonHeader, reply));
  EXPECT_EQ(reply, L"{\"result\":\"\u6E29\u5EA6 ok\"}");
  // Two headers in one string, closed by a line end. That trailing line end must not end the
  // header section early or spoil the body.
  ASSERT_TRUE(client.PostJson("{\"second\":2}", kJsonHeader + L"\r\nX-Extra: yes\r\n", reply));

  const auto requests = m_stub.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/tool/evalStringExpression");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].Header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(requests[0].body, body);
  // With an Expect header the client would hold back the body until the server sent an interim
  // answer.
  EXPECT_FALSE(requests[0].HasHeader("Expect"));
  EXPECT_EQ(requests[1].body, "{\"second\":2}");
  EXPECT_EQ(requests[1].Header("X-Extra"), "yes");
  EXPECT_EQ(m_stub.ConnectionCount(), 1) << "the connection is kept between posts";
}

TEST_F(HttpJsonClientTest, ReplyBodiesComeBackWholeWhateverTheStatus) {
  std::string long1500;
  // Each pass appends one digit, so the text ends at exactly 1500 characters.
  for (int i = 0; long1500.size() < 1500; ++i) long1500 += std::to_string(i % 10);
  struct Case {
    const char* what;
    HttpStubReply reply;
    std::wstring expected;
  };
  // The size must match the entries filled in below. Each entry starts with a default reply, whose
  // fields are then set one by one.
  std::vector<Case> cases(6);
  cases[0] = {"1500 bytes in small pieces", {}, std::wstring(long1500.begin(), long1500.end())};
  cases[0].reply.body = long1500;
  cases[0].reply.pieceBytes = 100;
  cases[1] = {"chunked", {}, std::wstring(long1500.begin(), long1500.end())};
  cases[1].reply.body = long1500;
  cases[1].reply.chunked = true;
  cases[1].reply.pieceBytes = 700;
  cases[2] = {"empty body", {}, L""};
  // A status of 500 still counts as a successful post, so the return value says only that a reply
  // arrived, not that the server accepted the request.
  cases[3] = {"server error page", {}, L"Internal Server Error: boom"};
  cases[3].reply.status = 500;
  cases[3].reply.reason = "Internal Server Error";
  cases[3].reply.contentType = "text/plain";
  cases[3].reply.body = "Internal Server Error: boom";
  cases[4] = {"not UTF-8", {}, L"a\uFFFDb"};
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // escape.
  cases[4].reply.body = "a\xFF" "b";
  // Has to stay the last case: the post after the loop relies on the server having just closed the
  // connection.
  cases[5] = {"closed after the reply", {}, L"{\"ok\":1}"};
  cases[5].reply.body = "{\"ok\":1}";
  cases[5].reply.close = true;

  // One client runs all cases, so bytes left unread from one reply would show up in the next.
  HttpJsonClient client(L"127.0.0.1", m_stub.Port(), L"/redis/updateHistoryData");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_stub.SetReply(c.reply);
    // For the empty body this also proves that success replaces the old text with an empty one.
    std::wstring reply = L"earlier reply";
    ASSERT_TRUE(client.PostJson("{}", kJsonHeader, reply));
    EXPECT_EQ(reply, c.expected);
  }
  // After a server-side close the next post opens a new connection.
  std::wstring reply;
  EXPECT_TRUE(client.PostJson("{}", kJsonHeader, reply));
  EXPECT_EQ(m_stub.Requests().back().target, "/redis/updateHistoryData");
}

TEST_F(HttpJsonClientTest, FailuresLeaveTheReplyAsItWas) {
  // One normal post comes first, so the failures below meet a client that has already worked.
  HttpJsonClient client(L"127.0.0.1", m_stub.Port(), L"redis/updateHistoryDataMinutes");
  std::wstring reply;
  ASSERT_TRUE(client.PostJson("{}", kJsonHeader, reply));
  EXPECT_EQ(reply, L"{}");

  // A server that takes the request and never answers: the receive time-out ends the wait.
  HttpStubReply silent;
  silent.noReply = true;
  m_stub.SetReply(silent);
  client.SetConnectTimeoutMs(300);
  client.SetReceiveTimeoutMs(300);
  reply = L"kept";
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.PostJson("{}", kJsonHeader, reply));
  // Far above the 300 ms limit, to leave room for a slow machine while still catching an endless
  // wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(reply, L"kept");

  // The whole exchange is bounded too, whatever the server trickles.
  client.SetReceiveTimeoutMs(0);
  client.SetExchangeTimeoutMs(400);
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.PostJson("{}", kJsonHeader, reply));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // The server went away.
  m_stub.Stop();
  EXPECT_FALSE(client.PostJson("{}", kJsonHeader, reply));
  EXPECT_EQ(reply, L"kept");
}

TEST_F(HttpJsonClientTest, UnusableAddressesNeverPost) {
  // Read while the stub still runs. Once it stops, nothing should be listening on this port.
  const std::uint16_t closedPort = m_stub.Port();
  m_stub.Stop();
  std::wstring reply = L"kept";
  HttpJsonClient refused(L"127.0.0.1", closedPort, L"tool/evalStringExpression");
  EXPECT_FALSE(refused.PostJson("{}", kJsonHeader, reply));
  // In a URL the text before an @ is user information, so the last entry pasted into one would
  // address the host "evil". Connect has to refuse all three.
  for (const std::wstring host : {L"", L"bad host/x", L"127.0.0.1:80@evil"}) {
    SCOPED_TRACE(std::string(host.begin(), host.end()));
    HttpJsonClient client(host, 5000, L"tool/evalStringExpression");
    EXPECT_FALSE(client.Connect());
    EXPECT_FALSE(client.PostJson("{}", kJsonHeader, reply));
  }
  HttpJsonClient noPort(L"127.0.0.1", 0, L"x");
  EXPECT_FALSE(noPort.Connect());
  EXPECT_EQ(reply, L"kept");
}

TEST_F(HttpJsonClientTest, SecureClientsSpeakTlsOnly) {
  // The stub speaks plain HTTP: a secure client never gets a post through to it.
  HttpJsonClient client(L"127.0.0.1", m_stub.Port(), L"network/ping", true, 300);
  // Connect succeeds although the stub knows no TLS, so its result does not prove that a secure
  // exchange is possible. The failure comes with the post.
  ASSERT_TRUE(client.Connect());
  std::wstring reply = L"kept";
  EXPECT_FALSE(client.PostJson("{}", kJsonHeader, reply));
  EXPECT_EQ(reply, L"kept");
  for (const auto& request : m_stub.Requests()) EXPECT_NE(request.method, "POST");

  // The same arguments without the secure flag work, which pins the failure above on TLS alone.
  HttpJsonClient plain(L"127.0.0.1", m_stub.Port(), L"network/ping", false, 300);
  EXPECT_TRUE(plain.PostJson("{}", kJsonHeader, reply));
}

TEST_F(HttpJsonClientTest, WebServiceAddressComesFromTheInstallationSettings) {
  settings::InstallSettings install;
  EXPECT_EQ(install.webHost, "127.0.0.1");
  EXPECT_EQ(install.webPort, 5000);
  install.webPort = m_stub.Port();
  // Must come before the client is built, because this constructor takes host and port from the
  // settings.
  settings::SetInstallSettingsForTesting(install);
  HttpJsonClient client(L"redis/updateHistoryData");
  // The client must keep the stub's port after the settings are reloaded, so it may not look them
  // up again for each post.
  settings::ReloadInstallSettings();
  EXPECT_EQ(client.Host(), L"127.0.0.1");
  EXPECT_EQ(client.Port(), m_stub.Port());
  std::wstring reply;
  EXPECT_TRUE(client.PostJson("[]", kJsonHeader, reply));
  EXPECT_EQ(m_stub.Requests().size(), 1u);
}

}  // namespace
