// One act of a logic pipeline of 10 doubling strategies with Redis up and the console off, against a
// raw hiredis floor that sends the same two SETs around direct calls of the strategy objects on one
// connection it keeps (AUTH once when a password is set), pipelined: the SETs of the act are
// appended as the act goes and their replies read once at its end. Measured in turns in the
// same run (the order of each pair alternates). Target: ratio at most 1.3. Each figure is the
// minimum and the median of its side's turns (per act); the ratio is of the medians. Needs the Redis server of
// scripts/services.sh (QOR_REDIS_HOST, QOR_REDIS_PORT, QOR_REDIS_PASSWORD or their defaults).
#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_figures.h"
#include "common/settings/install_settings.h"
#include "logicengine/logic/logic_dll_thread.h"
#include "logicengine/plugin/dll_object.h"
#include "platform/console/console.h"
#include "platform/text/text.h"

namespace {

constexpr int kStrategies = 10;
constexpr int kActsPerTurn = 20;

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return std::string(v && *v ? v : fallback);
}

using benchreport::MsSince;

std::string TimeValue() {
  char text[32];
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
  return std::string("{\"time\": \"") + text + "\"}";
}

void BM_PipelineAct(benchmark::State& state) {
  platform::console::SetEnabled(false);
  settings::InstallSettings install;
  install.redisHost = Env("QOR_REDIS_HOST", "127.0.0.1");
  install.redisPort = std::atoi(Env("QOR_REDIS_PORT", "6379").c_str());
  install.redisPassword = Env("QOR_REDIS_PASSWORD", "");
  settings::SetInstallSettingsForTesting(install);
  if (!qorlogic::CheckRedisServer()) {
    state.SkipWithError("Redis not reachable");
    return;
  }

  std::vector<std::unique_ptr<qorlogic::CDLLObject>> hosts;
  qorlogic::LogicPipeline pipeline(L"BENCH");
  for (int i = 0; i < kStrategies; ++i) {
    auto host = std::make_unique<qorlogic::CDLLObject>(nullptr);
    host->SetLoadPolicy(qorlogic::CPluginPolicy::AsGiven());
    host->SetDllName(L"bench_strategy_" + std::to_wstring(i));
    host->m_period = 1;
    if (!host->Load(QOR_SAMPLE_DOUBLE)) {
      state.SkipWithError("sample strategy not loadable");
      return;
    }
    pipeline.AddDll(host.get());
    hosts.push_back(std::move(host));
  }
  pipeline.SetRedisValid(true);
  pipeline.SetStartupKeyFlag(false);
  std::vector<std::string> names;
  for (const auto& host : hosts) {
    names.push_back(platform::text::WideToUtf8(host->GetDllName()));
  }

  // The floor's connection, kept over every act.
  redisContext* c = redisConnectWithTimeout(install.redisHost.c_str(), install.redisPort, timeval{1, 500000});
  if (!c || c->err) {
    state.SkipWithError("Redis not reachable for the floor");
    if (c) redisFree(c);
    return;
  }
  redisSetTimeout(c, timeval{5, 0});
  if (!install.redisPassword.empty()) freeReplyObject(redisCommand(c, "AUTH %s", install.redisPassword.c_str()));
  std::vector<std::string> heartbeatKeys;
  std::vector<std::string> actKeys;
  for (const std::string& name : names) {
    heartbeatKeys.push_back("LogicThread##heartbeat##BENCH##" + name);
    actKeys.push_back("LogicThread##actoncetime##BENCH##" + name);
  }
  auto minimal = [&] {
    const auto set = [&](const std::string& key) {
      const std::string value = TimeValue();
      redisAppendCommand(c, "SET %b %b", key.data(), key.size(), value.data(), value.size());
    };
    for (size_t i = 0; i < hosts.size(); ++i) {
      set(heartbeatKeys[i]);
      CLogicBase* logic = hosts[i]->GetLogic();
      logic->SetInputValue(0, L"21.5");
      logic->ActOnce();
      std::wstring out;
      if (logic->IsOutputChanged(0)) logic->GetOutputValue(0, out);
      logic->SetOutputChanged(0, false);
      benchmark::DoNotOptimize(out);
      set(actKeys[i]);
    }
    for (size_t i = 0; i < 2 * hosts.size(); ++i) {
      void* reply = nullptr;
      if (redisGetReply(c, &reply) != REDIS_OK || reply == nullptr) {
        state.SkipWithError("the floor's SET failed");
        break;
      }
      freeReplyObject(reply);
    }
  };
  int count = 0;
  auto ours = [&] { pipeline.Act(count++); };

  std::vector<double> minimalMs;
  std::vector<double> oursMs;
  bool minimalFirst = true;
  auto timed = [&](auto& arm, std::vector<double>& times) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kActsPerTurn; ++i) arm();
    times.push_back(MsSince(start) / kActsPerTurn);
  };
  for (auto _ : state) {
    benchreport::RunBoth(minimalFirst, [&] { timed(minimal, minimalMs); }, [&] { timed(ours, oursMs); });
    minimalFirst = !minimalFirst;
  }
  redisFree(c);
  const benchreport::Comparison figures = benchreport::Compare(oursMs, minimalMs);
  state.counters["minimal_ms"] = figures.floor.median;
  state.counters["ours_ms"] = figures.ours.median;
  state.counters["ratio"] = figures.Ratio();
  benchreport::PrintRatio("LogicPipeline::Act of " + std::to_string(kStrategies) + " strategies, against the floor",
                          figures, 1.3);
  settings::ReloadInstallSettings();
  platform::console::SetEnabled(true);
}

}  // namespace

BENCHMARK(BM_PipelineAct)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_MAIN();
