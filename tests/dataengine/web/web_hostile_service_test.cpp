// The web point source against services that misbehave: a reply nested past every sane depth, a
// reply larger than the cap, a poll that is never answered and one that trickles a byte at a time.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include <unistd.h>

#include "dataengine/sources/web/web_http_ctrl.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "tests/support/http_stub.h"
#include "tests/support/test_env.h"

namespace {

using Clock = std::chrono::steady_clock;

bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 10000) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

bool IsPoll(const testpeer::HttpStubRequest& r) { return r.target.rfind("/Notifications/N1/Items", 0) == 0; }

// A service that answers every step well and every poll with pollReply.
testpeer::HttpStub::Handler Service(testpeer::HttpStubReply pollReply) {
  return [pollReply](const testpeer::HttpStubRequest& r) {
    testpeer::HttpStubReply reply;
    if (IsPoll(r)) return pollReply;
    if (r.target == "/GetToken") reply.body = R"({"access_token":"tok"})";
    else if (r.target == "/Subscriptions/Create") reply.body = R"({"Id":"S1","IsActive":true})";
    else if (r.target == "/Notifications/Create") reply.body = R"({"SubscriptionId":"S1","Id":"N1"})";
    else if (r.target == "/Subscriptions/S1/Renew") reply.body = R"({"Id":"S1","IsActive":true})";
    else reply.body = "{}";
    return reply;
  };
}

std::size_t Polls(const testpeer::HttpStub& stub) {
  std::size_t n = 0;
  for (const auto& r : stub.Requests()) n += IsPoll(r) ? 1 : 0;
  return n;
}

class WebHostileService : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder = testenv::ScratchDir("web_hostile_service");
    platform::files::SetProgramFolderForTesting(m_folder.string());
    platform::console::SetEnabled(false);
    ASSERT_TRUE(m_stub.Listening());
  }
  void TearDown() override {
    m_stub.Stop();
    platform::console::SetEnabled(true);
    platform::files::SetProgramFolderForTesting("");
  }

  std::unique_ptr<CWebHttpCtrl> Make(uint32_t requestMs = 0) {
    auto engine = std::make_unique<CWebHttpCtrl>(nullptr, 0, 1, 30, "ValueItemChanged", false, false, L"");
    platform::http::Options t;
    t.connectRetries = 0;
    t.receiveMs = 5000;
    t.exchangeMs = requestMs;
    engine->SetTimeouts(t);
    DataPointEntry p;
    p.name = L"a";
    p.param1 = L"i1";
    p.param2 = L"g1";
    p.param3 = L"127.0.0.1:" + std::to_wstring(m_stub.Port());
    p.param5 = L"op";
    p.param6 = L"pw";
    engine->SetPointList({p});
    return engine;
  }

  // The engine's error log of today (all of its days, to be safe around midnight).
  std::string ErrorLog() const {
    std::string all;
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(m_folder / "log", ec)) {
      if (f.path().filename().string().rfind("webserver_", 0) != 0) continue;
      std::ifstream in(f.path(), std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }

  std::filesystem::path m_folder;
  testpeer::HttpStub m_stub;
};

TEST_F(WebHostileService, ADeeplyNestedPollReplyIsRefusedAndTheEngineGoesOn) {
  testpeer::HttpStubReply deep;
  deep.body = std::string(1001, '[') + std::string(1001, ']');
  m_stub.SetHandler(Service(deep));
  auto engine = Make();
  ASSERT_TRUE(engine->Init());
  // The next pass polls again: the engine was not stopped by the reply.
  EXPECT_TRUE(WaitFor([&] { return Polls(m_stub) >= 2; }));
  EXPECT_TRUE(engine->Exit());
  const std::string log = ErrorLog();
  EXPECT_NE(log.find("ERROR: WEB Engine(0): reply refused (nested deeper than 64)."), std::string::npos) << log;
  EXPECT_EQ(log.find("unexpected failure"), std::string::npos) << log;
}

TEST_F(WebHostileService, AShortReplyOfAMillionElementsIsRefusedAndCostsNoMemory) {
  // 3 MB of empty objects: parsed, a tree of some 150 MB that the process would keep.
  testpeer::HttpStubReply many;
  many.body.reserve(3000002);
  many.body = "[{}";
  for (int i = 1; i < 1000000; ++i) many.body += ",{}";
  many.body += "]";
  m_stub.SetHandler(Service(many));
  const auto resident = [] {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, residentPages = 0;
    statm >> pages >> residentPages;
    return residentPages * sysconf(_SC_PAGESIZE);
  };
  const long before = resident();
  auto engine = Make();
  ASSERT_TRUE(engine->Init());
  EXPECT_TRUE(WaitFor([&] { return Polls(m_stub) >= 2; }));
  EXPECT_TRUE(engine->Exit());
#if defined(__SANITIZE_ADDRESS__)
  // The address sanitizer keeps freed memory resident (its quarantine): the bound says nothing there.
  static_cast<void>(before);
#else
  EXPECT_LT(resident() - before, 20L << 20);
#endif
  const std::string log = ErrorLog();
  EXPECT_NE(log.find("ERROR: WEB Engine(0): reply refused (more than 200000 elements)."), std::string::npos) << log;
}

TEST_F(WebHostileService, AReplyLargerThanTheCapIsRefusedWithALine) {
  testpeer::HttpStubReply big;
  big.body = "[" + std::string(5000, ' ') + "]";
  m_stub.SetHandler(Service(big));
  auto engine = Make();
  engine->SetMaxReplyBytes(1000);
  ASSERT_TRUE(engine->CreateConnection(L"127.0.0.1", m_stub.Port()));
  SubscriptionInfo info;
  info.groupKey = "g1";
  info.AddItem("i1");
  info.notificationId = "N1";
  EXPECT_FALSE(engine->PollOneSuccription(info));
  // One byte short of the body is taken.
  big.body = "[" + std::string(998, ' ') + "]";
  m_stub.SetHandler(Service(big));
  EXPECT_TRUE(engine->PollOneSuccription(info));
  EXPECT_NE(ErrorLog().find("ERROR: WEB Engine(0): reply refused (larger than 1000 bytes)."), std::string::npos);
}

// A poll that never ends: unanswered, or trickled a byte every 100 ms.
testpeer::HttpStubReply Stalled(bool trickle) {
  testpeer::HttpStubReply reply;
  if (trickle) {
    reply.body = "[" + std::string(2000, ' ') + "]";
    reply.pieceBytes = 1;
    reply.pieceGapMs = 100;
  } else {
    reply.noReply = true;
  }
  return reply;
}

TEST_F(WebHostileService, ARequestEndsAtItsOverallDeadline) {
  for (const bool trickle : {false, true}) {
    SCOPED_TRACE(trickle ? "trickle" : "silence");
    m_stub.SetHandler(Service(Stalled(trickle)));
    auto engine = Make(800);
    ASSERT_TRUE(engine->CreateConnection(L"127.0.0.1", m_stub.Port()));
    SubscriptionInfo info;
    info.groupKey = "g1";
    info.AddItem("i1");
    info.notificationId = "N1";
    const auto start = Clock::now();
    EXPECT_FALSE(engine->PollOneSuccription(info));
    const auto took = Clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(700));
    EXPECT_LT(took, std::chrono::milliseconds(2500));
  }
}

TEST_F(WebHostileService, ExitEndsTheWorkerDuringAStalledPoll) {
  for (const bool trickle : {false, true}) {
    SCOPED_TRACE(trickle ? "trickle" : "silence");
    m_stub.SetHandler(Service(Stalled(trickle)));
    const std::size_t before = Polls(m_stub);
    auto engine = Make();  // the default 30 s request bound
    ASSERT_TRUE(engine->Init());
    ASSERT_TRUE(WaitFor([&] { return Polls(m_stub) > before; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // well inside the request
    const auto start = Clock::now();
    EXPECT_TRUE(engine->Exit());
    engine.reset();  // joins the worker
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(3000));
  }
}

}  // namespace
