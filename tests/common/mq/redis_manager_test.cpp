#include "common/mq/redis_manager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/mq/realtime_data_store.h"
#include "platform/console/console.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "tests/support/mq_peers.h"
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

// A Redis stand-in that answers SET with +OK and records the keys each connection sent. The n-th
// connection stops after dropAfter[n] replies: it closes its sending side, as a server going down
// does, and reads on until the client lets go. Later connections answer everything.
class CDroppingRedis {
 public:
  explicit CDroppingRedis(std::vector<size_t> dropAfter) : m_dropAfter(std::move(dropAfter)) {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    ::listen(m_listen, 16);
    (void)!::pipe2(m_wake, O_CLOEXEC);
    m_thread = std::thread([this] { Run(); });
  }
  ~CDroppingRedis() {
    (void)!::write(m_wake[1], "x", 1);
    m_thread.join();
    for (int fd : {m_listen, m_wake[0], m_wake[1]}) ::close(fd);
  }

  int Port() const { return m_port; }
  // Keys of the SETs each connection received, in order.
  std::vector<std::vector<std::string>> Keys() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_keys;
  }

 private:
  // Waits until fd is readable; false when the server is being closed.
  bool Wait(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    while (::poll(p, 2, -1) < 0) {
      if (errno != EINTR) return false;
    }
    return p[1].revents == 0;
  }

  void Run() {
    while (Wait(m_listen)) {
      const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Serve(fd);
      ::close(fd);
    }
  }

  void Serve(int fd) {
    size_t connection = 0;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      connection = m_keys.size();
      m_keys.emplace_back();
    }
    const size_t limit = connection < m_dropAfter.size() ? m_dropAfter[connection] : SIZE_MAX;
    size_t replies = 0;
    std::string input;
    char chunk[65536];
    while (Wait(fd)) {
      const ssize_t n = ::read(fd, chunk, sizeof(chunk));
      if (n <= 0) return;
      input.append(chunk, static_cast<size_t>(n));
      size_t used = 0;
      std::vector<std::string> args;
      while (replies < limit && TakeCommand(input, used, args)) {
        if (args.size() == 3 && args[0] == "SET") {
          std::lock_guard<std::mutex> guard(m_lock);
          m_keys[connection].push_back(args[1]);
        }
        (void)!::write(fd, "+OK\r\n", 5);
        if (++replies == limit) ::shutdown(fd, SHUT_WR);
      }
      input.erase(0, used);
    }
  }

  // One "*n" array of "$len" strings from input at used; false while it is incomplete.
  static bool TakeCommand(const std::string& input, size_t& used, std::vector<std::string>& args) {
    size_t at = used;
    auto line = [&](char kind, size_t& number) {
      const size_t end = input.find("\r\n", at);
      if (end == std::string::npos || input[at] != kind) return false;
      number = std::stoul(input.substr(at + 1, end - at - 1));
      at = end + 2;
      return true;
    };
    size_t count = 0;
    if (at >= input.size() || !line('*', count)) return false;
    args.clear();
    for (size_t i = 0; i < count; ++i) {
      size_t length = 0;
      if (at >= input.size() || !line('$', length) || input.size() < at + length + 2) return false;
      args.push_back(input.substr(at, length));
      at += length + 2;
    }
    used = at;
    return true;
  }

  std::vector<size_t> m_dropAfter;
  int m_listen = -1;
  int m_wake[2] = {-1, -1};
  int m_port = 0;
  std::mutex m_lock;
  std::vector<std::vector<std::string>> m_keys;
  std::thread m_thread;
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

// The connection is lost in the middle of a pipelined list that spans several batches: the pairs
// already answered are not sent again, the others are sent once on a new connection and the
// batches after them follow there. A second loss during that resend ends the call.
TEST_F(RedisManagerOffline, PipelinedSetsResendOnlyTheUnansweredPairsOnce) {
  std::vector<std::string> keys;
  std::vector<std::string> values;
  for (int i = 0; i < 3000; ++i) {
    keys.push_back("ACQDATA_R_P" + std::to_string(i));
    values.push_back("P" + std::to_string(i) + ",0,2024-03-05 07:08:09,1.5,0");
  }
  const std::vector<std::string> unanswered(keys.begin() + 1500, keys.end());
  struct Case {
    const char* what;
    std::vector<size_t> dropAfter;
    bool result;
    std::vector<std::string> resent;  // keys of the second connection
  };
  const Case cases[] = {
      {"lost once", {1500}, true, unanswered},
      {"lost again during the resend", {1500, 100}, false, {keys.begin() + 1500, keys.begin() + 1600}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CDroppingRedis server(c.dropAfter);
    RedisManager redis;
    ASSERT_TRUE(redis.Init(L"127.0.0.1", server.Port()));
    EXPECT_EQ(redis.set_values(keys, values), c.result);
    const std::vector<std::vector<std::string>> received = server.Keys();
    ASSERT_EQ(received.size(), 2u);  // never a third connection
    ASSERT_GE(received[0].size(), 1500u);
    EXPECT_TRUE(std::equal(keys.begin(), keys.begin() + 1500, received[0].begin()));
    ASSERT_GE(received[1].size(), c.resent.size());
    EXPECT_TRUE(std::equal(c.resent.begin(), c.resent.end(), received[1].begin()));
    if (c.result) {
      EXPECT_EQ(received[1].size(), c.resent.size());
    }
  }
}

TEST_F(RedisManagerOffline, EmptyHostNeverConnects) {
  RedisManager redis;
  EXPECT_FALSE(redis.CheckConnection());
  EXPECT_FALSE(redis.IsConnected());
}

// A server that accepts and then never answers: every wait is bounded and the calls fail.
TEST_F(RedisManagerOffline, SilentServerIsBounded) {
  constexpr auto kBound = std::chrono::seconds(15);
  mqtest::CTestTcpServer silent(mqtest::CTestTcpServer::Mode::silent);
  RedisManager redis;
  redis.SetReplyTimeoutMs(200);
  EXPECT_TRUE(redis.Init(L"127.0.0.1", silent.Port()));  // TCP only: no password, nothing asked
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(redis.set_value(L"k", L"v"));
  EXPECT_FALSE(redis.set_values({"a"}, {"1"}));
  // Bounded, with room for a busy machine: a silent server would otherwise hold the caller for good.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kBound);
  // A value larger than the socket buffers to a server that reads nothing: the writes time out.
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(redis.set_value(std::string("k"), std::string(32 << 20, 'x')));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kBound);

  redis.SetPassword("secret");
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(redis.Connect());
  EXPECT_LT(std::chrono::steady_clock::now() - start, kBound);
}

// A server that reads a byte now and then, with the default reply time-out: a deadline bounds the
// large write, its retry and the next SET together, and the stop check ends a write at once.
TEST_F(RedisManagerOffline, ASlowReaderHoldsTheCallerForOneDeadlineOrUntilTheStop) {
  using Clock = std::chrono::steady_clock;
  const auto msSince = [](Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  };
  mqtest::CTestTcpServer slow(mqtest::CTestTcpServer::Mode::slowReader);
  RedisManager redis;
  ASSERT_EQ(redis.WriteDeadlineMs(), 4000);
  ASSERT_TRUE(redis.Init(L"127.0.0.1", slow.Port()));
  const std::string large(256 << 10, 'x');

  auto start = Clock::now();
  redis.SetDeadline(start + std::chrono::milliseconds(redis.WriteDeadlineMs()));
  EXPECT_FALSE(redis.set_value(std::string("realtime_data"), large));
  EXPECT_FALSE(redis.set_value(L"realtime_data_update_time", L"{\"time\" : \"2024-03-05 07:08:09\"}"));
  EXPECT_FALSE(redis.set_values({"ACQDATA_R_P1"}, {"P1,0,2024-03-05 07:08:09,1,0"}));
  long ms = msSince(start);
  EXPECT_GE(ms, redis.WriteDeadlineMs() - 100);
  EXPECT_LT(ms, redis.WriteDeadlineMs() + 5000) << "one deadline for the three writes, not one each";
  redis.ClearDeadline();

  std::atomic<bool> stop{false};
  redis.SetStopCheck([&stop] { return stop.load(); });
  std::atomic<Clock::rep> stoppedAt{0};
  std::thread stopper([&stop, &stoppedAt] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stoppedAt = Clock::now().time_since_epoch().count();
    stop = true;
  });
  EXPECT_FALSE(redis.set_value(std::string("realtime_data"), large));
  const Clock::time_point ended = Clock::now();
  stopper.join();
  // Measured from the moment the stop was asked for, so that a busy machine's late stopper thread
  // does not count against the write.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(
                ended - Clock::time_point(Clock::duration(stoppedAt.load()))).count(), 1000)
      << "the stop did not cut the write";
  // Once stopped, nothing is sent and no connection is made.
  const int accepted = slow.Accepted();
  start = Clock::now();
  EXPECT_FALSE(redis.set_value(L"k", L"v"));
  EXPECT_FALSE(redis.set_values({"a"}, {"1"}));
  EXPECT_FALSE(redis.Connect());
  EXPECT_LT(msSince(start), 2000);
  EXPECT_EQ(slow.Accepted(), accepted);
}

class LiveRedis : public testing::Test {
 protected:
  void TearDown() override {
    CRedisReader reader(testenv::Servers().redisHost, testenv::Servers().redisPort, testenv::Servers().redisPassword);
    for (const char* key : {"qor_test:one", "qor_test:two", "qor_test:three", "qor_test:four", "qor_test:realtime",
                            "qor_test:realtime_time"}) {
      reader.Command({"DEL", key});
    }
    for (const std::string& key : BatchKeys()) reader.Command({"DEL", key});
  }

  // More pairs than one pipelined batch holds.
  static std::vector<std::string> BatchKeys() {
    std::vector<std::string> keys;
    for (int i = 0; i < 2500; ++i) keys.push_back("qor_test:batch:" + std::to_string(i));
    return keys;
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
  const std::string utf8 = platform::text::WideToUtf8(value);
  EXPECT_TRUE(redis.set_value(std::string("qor_test:four"), utf8));
  CRedisReader reader(s.redisHost, s.redisPort, s.redisPassword);
  ASSERT_TRUE(reader.Ok());
  // A value of megabytes, with line ends and zero bytes inside, goes out whole; the connection
  // serves the next command as before.
  std::string large;
  for (int i = 0; large.size() < (3u << 20); ++i) {
    large += "\"p" + std::to_string(i) + "\" : \"1\r\n";
    large.push_back('\0');
    large += "\",";
  }
  EXPECT_TRUE(redis.set_value(std::string("qor_test:one"), large));
  EXPECT_TRUE(reader.Command({"GET", "qor_test:one"}) == large);
  EXPECT_TRUE(redis.set_value(L"qor_test:one", value));
  EXPECT_EQ(reader.Command({"GET", "qor_test:one"}), utf8);
  EXPECT_EQ(reader.Command({"GET", "qor_test:two"}), "a b");
  EXPECT_EQ(reader.Command({"EXISTS", "qor_test:three"}), "1");
  EXPECT_EQ(reader.Command({"GET", "qor_test:four"}), utf8);

  // Several pipelined batches: every pair arrives, each under its own key.
  const std::vector<std::string> keys = BatchKeys();
  std::vector<std::string> values;
  for (size_t i = 0; i < keys.size(); ++i) values.push_back("v " + std::to_string(i));
  EXPECT_TRUE(redis.set_values(keys, values));
  std::vector<std::string> mget{"MGET"};
  mget.insert(mget.end(), keys.begin(), keys.end());
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const std::string& a : mget) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  redisContext* c = redisConnectWithTimeout(s.redisHost.c_str(), s.redisPort, timeval{2, 0});
  ASSERT_TRUE(c && !c->err);
  if (!s.redisPassword.empty()) freeReplyObject(redisCommand(c, "AUTH %s", s.redisPassword.c_str()));
  auto* reply = static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
  ASSERT_TRUE(reply && reply->type == REDIS_REPLY_ARRAY);
  ASSERT_EQ(reply->elements, keys.size());
  size_t wrong = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    const redisReply* item = reply->element[i];
    if (item->type != REDIS_REPLY_STRING || std::string(item->str, item->len) != values[i]) ++wrong;
  }
  EXPECT_EQ(wrong, 0u);
  freeReplyObject(reply);
  redisFree(c);
}

// The kept text goes over as its changed ranges when its values changed in place, and whole
// otherwise; the key ends up holding the text every time, also after another client changed or
// removed it, or a new connection may have reached another server. The companion key holds its
// value after every store that has one, whichever way the text went.
TEST_F(LiveRedis, RealtimeDataStoreSendsChangedRangesOrTheWholeText) {
  using Sent = CRealtimeDataStore::Sent;
  using Zaftdatalink::CRealTimeDataEntry;
  const testenv::ServerSettings& s = testenv::Servers();
  RedisManager redis;
  redis.SetPassword(s.redisPassword);
  ASSERT_TRUE(redis.Init(Wide(s.redisHost), s.redisPort));
  CRedisReader reader(s.redisHost, s.redisPort, s.redisPassword);
  ASSERT_TRUE(reader.Ok());
  const std::string key = "qor_test:realtime";
  std::vector<CRealTimeDataEntry> entries = {{SystemTime{}, "A", L"1.25"}, {SystemTime{}, "B", L"x"},
                                             {SystemTime{}, "C", L"\u6e29"}};
  Zaftdatalink::CRealtimeDataText text;
  CRealtimeDataStore store;
  // Stores the entries' text (with a new companion value every time); what was sent, and whether
  // both keys then hold theirs.
  const std::string companionKey = "qor_test:realtime_time";
  int stores = 0;
  const auto cycle = [&](Sent sent) {
    text.Update(entries);
    const std::string value = "{\"time\" : \"" + std::to_string(++stores) + "\"}";
    const CRealtimeDataStore::Companion companion{companionKey, value};
    EXPECT_TRUE(store.Store(redis, key, text, &companion));
    EXPECT_EQ(store.LastSent(), sent);
    EXPECT_EQ(reader.Command({"GET", key}), text.Text());
    EXPECT_EQ(reader.Command({"GET", companionKey}), value);
  };
  cycle(Sent::kWhole);
  cycle(Sent::kCheck);
  entries[1].m_value = L"y";
  cycle(Sent::kRanges);
  // Only the range goes over: a byte another client changed elsewhere stays.
  const std::string stored = text.Text();
  reader.Command({"SETRANGE", key, std::to_string(stored.find("1.25")), "9"});
  entries[1].m_value = L"z";
  text.Update(entries);
  EXPECT_TRUE(store.Store(redis, key, text));
  EXPECT_EQ(store.LastSent(), Sent::kRanges);
  std::string expected = text.Text();
  expected[stored.find("1.25")] = '9';
  EXPECT_EQ(reader.Command({"GET", key}), expected);

  struct Case {
    const char* what;
    std::function<void()> meanwhile;
    const wchar_t* valueOfB;
  };
  const Case cases[] = {
      {"the key removed, nothing changed", [&] { reader.Command({"DEL", key}); }, L"z"},
      {"another text of the same length where the change goes",
       [&] { reader.Command({"SET", key, std::string(text.Text().size(), ' ')}); }, L"w"},
      {"a new connection", [&] { redis.Connect(); }, L"v"},
      {"a value of another length", [] {}, L"longer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.meanwhile();
    entries[1].m_value = c.valueOfB;
    cycle(Sent::kWhole);
    cycle(Sent::kCheck);
  }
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
  for (const bool wide : {true, false}) {
    SCOPED_TRACE(wide ? "wide" : "UTF-8");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(wide ? noPassword.set_value(L"k", L"v") : noPassword.set_value(std::string("k"), std::string("v")));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("ERROR in RedisManager::set_value failed!\r\n"),
              std::string::npos);
  }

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
