#include "dataengine/core/redis_manager.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/console/console.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "tests/dataengine/core/mq_test_support.h"
#include "tests/support/test_env.h"

namespace {

using platform::time::FakeClock;
using platform::time::MakeSystemTime;

std::wstring Wide(const std::string& s) { return platform::text::Utf8ToWide(s); }

// An independent hiredis connection for reading back.
class CRedisReader {
 public:
  CRedisReader(const std::string& host, int port, const std::string& password = "") {
    m_context = redisConnectWithTimeout(host.c_str(), port, timeval{2, 0});
    if (m_context && !m_context->err) redisSetTimeout(m_context, timeval{2, 0});
    if (!password.empty()) Command({"AUTH", password});
  }
  ~CRedisReader() {
    if (m_context) redisFree(m_context);
  }
  bool Ok() const { return m_context && !m_context->err; }
  // The reply as text ("" for nil); "ERR:..." for an error reply; "NOREPLY" when none came.
  std::string Command(const std::vector<std::string>& args) {
    if (!Ok()) return "NOREPLY";
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const std::string& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    auto* reply = static_cast<redisReply*>(
        redisCommandArgv(m_context, static_cast<int>(args.size()), argv.data(), lens.data()));
    if (!reply) return "NOREPLY";
    std::string text;
    if (reply->type == REDIS_REPLY_ERROR) text = "ERR:";
    if (reply->str) text.append(reply->str, reply->len);
    if (reply->type == REDIS_REPLY_INTEGER) text = std::to_string(reply->integer);
    freeReplyObject(reply);
    return text;
  }
  // Number of AUTH commands the server has run since it started.
  int AuthCalls() {
    const std::string info = Command({"INFO", "commandstats"});
    const size_t at = info.find("cmdstat_auth:calls=");
    return at == std::string::npos ? 0 : std::stoi(info.substr(at + 19));
  }

 private:
  redisContext* m_context = nullptr;
};

// A redis-server of the test's own on a free port, with a password; stopped by PID.
class CRedisChild {
 public:
  CRedisChild(int port, std::string password, std::filesystem::path dir)
      : m_port(port), m_password(std::move(password)), m_dir(std::move(dir)) {}
  bool Start() {
    return m_process.Start({"redis-server", "--port", std::to_string(m_port), "--bind", "127.0.0.1", "--requirepass",
                            m_password, "--save", "", "--appendonly", "no", "--dir", m_dir.string(),
                            "--logfile", ""}) &&
           m_process.WaitForOutput("Ready to accept connections", 10000);
  }
  void Stop() { m_process.Stop(); }
  const std::string& Output() const { return m_process.Output(); }

 private:
  int m_port;
  std::string m_password;
  std::filesystem::path m_dir;
  mqtest::CChildProcess m_process;
};

class RedisManagerOffline : public testing::Test {
 protected:
  void SetUp() override { platform::console::SetEnabled(false); }
  void TearDown() override {
    platform::time::SetClock(nullptr);
    platform::console::SetEnabled(true);
  }
};

// Each attempt against a server that hangs up (with a password set, so AUTH gets no reply) is one
// accepted connection, so the accepts count the attempts.
TEST_F(RedisManagerOffline, CheckConnectionTriesOncePerMinuteAndSetTriesEveryCall) {
  FakeClock clock(MakeSystemTime(2024, 3, 5, 7, 0, 0));
  platform::time::SetClock(&clock);
  mqtest::CTestTcpServer server(mqtest::CTestTcpServer::Mode::hangUp);
  RedisManager redis;
  redis.SetPassword("secret");
  EXPECT_FALSE(redis.Init(L"127.0.0.1", server.Port()));
  EXPECT_EQ(server.Accepted(), 1);

  clock.AdvanceMs(59'400);  // 59 s when rounded
  EXPECT_FALSE(redis.CheckConnection());
  EXPECT_EQ(server.Accepted(), 1);
  clock.AdvanceMs(100);  // 60 s when rounded
  EXPECT_FALSE(redis.CheckConnection());
  EXPECT_EQ(server.Accepted(), 2);
  EXPECT_FALSE(redis.CheckConnection());
  EXPECT_EQ(server.Accepted(), 2);

  EXPECT_FALSE(redis.set_value(L"k", L"v"));
  EXPECT_FALSE(redis.set_value(L"k", L"v"));
  EXPECT_EQ(server.Accepted(), 4);
  // Lists of different lengths send nothing, not even a connection attempt.
  EXPECT_FALSE(redis.set_values({"a", "b", "c"}, {"1", "2"}));
  EXPECT_EQ(server.Accepted(), 4);
}

TEST_F(RedisManagerOffline, EmptyHostNeverConnects) {
  RedisManager redis;
  EXPECT_FALSE(redis.CheckConnection());
  EXPECT_FALSE(redis.IsConnected());
}

// A server that accepts and then never answers: every wait is bounded and the calls fail.
TEST_F(RedisManagerOffline, SilentServerIsBounded) {
  mqtest::CTestTcpServer silent(mqtest::CTestTcpServer::Mode::silent);
  RedisManager redis;
  redis.SetReplyTimeoutMs(200);
  EXPECT_TRUE(redis.Init(L"127.0.0.1", silent.Port()));  // TCP only: no password, nothing asked
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(redis.set_value(L"k", L"v"));
  EXPECT_FALSE(redis.set_values({"a"}, {"1"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

  redis.SetPassword("secret");
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(redis.Connect());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

class LiveRedis : public testing::Test {
 protected:
  void TearDown() override {
    CRedisReader reader(testenv::Servers().redisHost, testenv::Servers().redisPort, testenv::Servers().redisPassword);
    for (const char* key : {"qor_test:one", "qor_test:two", "qor_test:three"}) reader.Command({"DEL", key});
  }
};

TEST_F(LiveRedis, SetValuesAreReadBackWhole) {
  const testenv::ServerSettings& s = testenv::Servers();
  RedisManager redis;
  redis.SetPassword(s.redisPassword);
  ASSERT_TRUE(redis.Init(Wide(s.redisHost), s.redisPort));
  EXPECT_TRUE(redis.CheckConnection());

  const std::wstring value = L"12.5 with blanks \u6e29\u5ea6 \U0001F600";
  EXPECT_TRUE(redis.set_value(L"qor_test:one", value));
  EXPECT_TRUE(redis.set_values({"qor_test:two", "qor_test:three"}, {"a b", ""}));
  CRedisReader reader(s.redisHost, s.redisPort, s.redisPassword);
  ASSERT_TRUE(reader.Ok());
  EXPECT_EQ(reader.Command({"GET", "qor_test:one"}), platform::text::WideToUtf8(value));
  EXPECT_EQ(reader.Command({"GET", "qor_test:two"}), "a b");
  EXPECT_EQ(reader.Command({"EXISTS", "qor_test:three"}), "1");
}

// A server of the test's own with a password: AUTH once per connection, a wrong password refused,
// and the SET that finds the server restarted reconnects and is sent once more.
TEST(LiveRedisAuth, AuthenticatesAndRecoversAfterServerRestart) {
  const int port = mqtest::FreeTcpPort();
  const std::string password = "pw with blank";
  CRedisChild server(port, password, testenv::ScratchDir("redis_auth"));
  ASSERT_TRUE(server.Start()) << server.Output();

  RedisManager wrong;
  wrong.SetPassword("not it");
  EXPECT_FALSE(wrong.Init(L"127.0.0.1", port));
  EXPECT_FALSE(wrong.IsConnected());

  RedisManager noPassword;
  ASSERT_TRUE(noPassword.Init(L"127.0.0.1", port));  // connects, but the server demands AUTH
  testing::internal::CaptureStdout();
  EXPECT_FALSE(noPassword.set_value(L"k", L"v"));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("ERROR in RedisManager::set_value failed!\r\n"),
            std::string::npos);

  {
    CRedisReader reader("127.0.0.1", port, password);
    const int authBefore = reader.AuthCalls();
    RedisManager redis;
    redis.SetPassword(password);
    ASSERT_TRUE(redis.Init(L"127.0.0.1", port));
    EXPECT_TRUE(redis.set_value(L"k1", L"v1"));
    EXPECT_TRUE(redis.set_values({"k2", "k3"}, {"v2", "v3"}));
    EXPECT_EQ(reader.Command({"GET", "k1"}), "v1");
    EXPECT_EQ(reader.Command({"GET", "k3"}), "v3");
    EXPECT_EQ(reader.AuthCalls(), authBefore + 1);  // one AUTH for the connection, none per SET
  }

  RedisManager redis;
  redis.SetPassword(password);
  ASSERT_TRUE(redis.Init(L"127.0.0.1", port));
  EXPECT_TRUE(redis.set_value(L"k1", L"v1"));

  server.Stop();
  ASSERT_TRUE(server.Start()) << server.Output();
  EXPECT_TRUE(redis.set_value(L"k1", L"after restart"));
  EXPECT_TRUE(redis.set_values({"k2"}, {"after restart too"}));
  CRedisReader reader("127.0.0.1", port, password);
  EXPECT_EQ(reader.Command({"GET", "k1"}), "after restart");
  EXPECT_EQ(reader.Command({"GET", "k2"}), "after restart too");
  EXPECT_EQ(reader.AuthCalls(), 2);  // the reconnection and the reader
  server.Stop();
}

}  // namespace
