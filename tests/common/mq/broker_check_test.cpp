#include "common/mq/broker_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

const std::string kNotRunning =
    "INFO: RabbitMQ Service Exist, but not running, will try connect again after 10 seconds.\n";
const std::string kNotConnectable =
    "INFO: RabbitMQ Service Exist and Running, but not connectable, will try connect again after 10 seconds.\n";
const std::string kGaveUp =
    "ERROR: RabbitMQ Service Exist and running, but connect failed for two many times, program will quit.\n";
const std::string kConnected = "INFO: RabbitMQ Service Exist, Running and Connect Success!\r\n";

// A scripted broker: installed or not, running after some queries, accepting the n-th login.
struct ScriptedBroker {
  bool installed = true;
  int runningFromQuery = 1;  // the first query that finds it running (0: never)
  int loginWorksFrom = 1;    // the first login that works (0: never)
  int stopAtPause = 0;       // the pause that a stop request cuts short (0: none)

  int queries = 0;
  int logins = 0;
  std::vector<int> pauses;
  std::vector<std::string> lines;

  BrokerCheckSteps Steps() {
    BrokerCheckSteps steps;
    steps.isInstalled = [this] { return installed; };
    steps.isRunning = [this] {
      ++queries;
      return runningFromQuery > 0 && queries >= runningFromQuery;
    };
    steps.testLogin = [this] {
      ++logins;
      return loginWorksFrom > 0 && logins >= loginWorksFrom;
    };
    steps.pause = [this](int ms) {
      pauses.push_back(ms);
      return stopAtPause == 0 || static_cast<int>(pauses.size()) < stopAtPause;
    };
    steps.print = [this](std::string_view text) { lines.emplace_back(text); };
    return steps;
  }
};

std::vector<std::string> Repeat(const std::string& line, int count) { return std::vector<std::string>(count, line); }

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(BrokerCheckTest, NoBrokerInstalledMeansOutputTableModeWithoutAWord) {
  ScriptedBroker broker;
  broker.installed = false;
  EXPECT_EQ(CheckRabbitMQService(broker.Steps()), BrokerCheckOutcome::kNotInstalled);
  EXPECT_TRUE(broker.lines.empty());
  EXPECT_EQ(broker.logins, 0);
  EXPECT_TRUE(broker.pauses.empty());
}

TEST(BrokerCheckTest, WaitsForTheServiceAndTheLoginAsLongAsAllowed) {
  struct Case {
    const char* name;
    int runningFromQuery;
    int loginWorksFrom;
    BrokerCheckOutcome outcome;
    std::vector<std::string> lines;
    int logins;
  };
  const std::vector<Case> cases = {
      {"running and connectable", 1, 1, BrokerCheckOutcome::kConnected, {kConnected}, 1},
      {"service comes up after two waits", 3, 1, BrokerCheckOutcome::kConnected,
       Join(Repeat(kNotRunning, 2), {kConnected}), 1},
      {"login works on the third retry", 1, 4, BrokerCheckOutcome::kConnected,
       Join(Repeat(kNotConnectable, 3), {kConnected}), 4},
      {"service never runs, login works anyway", 0, 1, BrokerCheckOutcome::kConnected,
       Join(Repeat(kNotRunning, 6), {kConnected}), 1},
      {"stopped for good", 0, 0, BrokerCheckOutcome::kGaveUp,
       Join(Join(Repeat(kNotRunning, 6), Repeat(kNotConnectable, 6)), {kGaveUp}), 7},
      {"login works on the last retry", 1, 7, BrokerCheckOutcome::kConnected,
       Join(Repeat(kNotConnectable, 6), {kConnected}), 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBroker broker;
    broker.runningFromQuery = c.runningFromQuery;
    broker.loginWorksFrom = c.loginWorksFrom;
    EXPECT_EQ(CheckRabbitMQService(broker.Steps()), c.outcome);
    EXPECT_EQ(broker.lines, c.lines);
    EXPECT_EQ(broker.logins, c.logins);
    // Every INFO line is followed by one 10 s pause; the ERROR line is left to the caller's pause.
    const int infoLines = static_cast<int>(c.lines.size()) - 1;
    EXPECT_EQ(broker.pauses, std::vector<int>(infoLines, 10000));
  }
}

TEST(BrokerCheckTest, AStopRequestDuringAPauseEndsTheCheck) {
  for (int stopAt : {1, 7}) {
    SCOPED_TRACE(stopAt);
    ScriptedBroker broker;
    broker.runningFromQuery = 0;
    broker.loginWorksFrom = 0;
    broker.stopAtPause = stopAt;
    EXPECT_EQ(CheckRabbitMQService(broker.Steps()), BrokerCheckOutcome::kStopped);
    EXPECT_EQ(static_cast<int>(broker.pauses.size()), stopAt);
    EXPECT_EQ(broker.logins, stopAt == 1 ? 0 : 1);
    EXPECT_EQ(std::count(broker.lines.begin(), broker.lines.end(), kGaveUp), 0);
  }
}

}  // namespace
