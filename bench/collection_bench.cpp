// The collection side of the input cycle with 50,000 points, each part on its own:
//  - CMemoryLink::GetValueSets of 50,000 virtual points into a value set that is cleared and
//    refilled every call, and RefreshValueSets into a set kept from call to call with its list
//    version, as the manager's cycle collects them. Reports milliseconds per call.
//  - RedisManager::set_values of 50,000 ACQDATA_R_ pairs against a minimal hiredis loop that
//    pipelines the same SET commands (append all, then read all replies), in turns in the same
//    run. Reports the minimum and the median of either side and the ratio of the medians. Needs the Redis of scripts/services.sh
//    (QOR_REDIS_HOST, QOR_REDIS_PORT, QOR_REDIS_PASSWORD or their defaults); the keys carry the
//    prefix qor_bench: and are deleted at the end.
//  - CZAFTDataLinkManager::UpdateMinMaxValues with 50,000 changed entries: into maps that already
//    hold every name (the cycles between two takes) and into empty maps (the cycle after a take).
// None of these has a target; each figure is printed with its minimum and median.
#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/redis_bench_support.h"
#include "bench/ratio_reporter.h"
#include "common/db/realtime_data_entry.h"
#include "common/point/data_point_entry.h"
#include "common/point/memory_link.h"
#include "dataengine/core/manager/datalink_manager.h"
#include "common/mq/redis_manager.h"
#include "platform/console/console.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace {

constexpr int kPoints = 50'000;
// Distinct value sets the calls go through in turn, so every call changes every value.
constexpr int kValueSets = 4;

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

using benchreport::MsSince;

// Point names of the length a site uses ("B3_AHU_00417_SupplyAirTemp").
std::string PointName(int i) {
  std::string number = std::to_string(i);
  number.insert(0, 5 - std::min<size_t>(5, number.size()), '0');
  return "B" + std::to_string(i % 7) + "_AHU_" + number + "_SupplyAirTemp";
}

// ---- virtual-point store

std::vector<DataPointEntry> VirtualPoints() {
  std::vector<DataPointEntry> points;
  points.reserve(kPoints);
  for (int i = 0; i < kPoints; ++i) {
    DataPointEntry point;
    point.name = platform::text::Utf8ToWide(PointName(i));
    point.sourceType = L"vpoint";
    point.param1 = std::to_wstring(15 + i % 20) + L".25";
    point.param2 = L"VT_R4";
    points.push_back(std::move(point));
  }
  return points;
}

void BM_MemoryLinkGetValueSets(benchmark::State& state) {
  const std::vector<DataPointEntry> points = VirtualPoints();
  CMemoryLink link(nullptr);
  link.SetPointList(points);
  link.Init();
  // The manager keeps its value set between cycles and clears it before collecting.
  CMemoryLink::ValueSet values;
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    values.clear();
    link.GetValueSets(values);
    const double took = MsSince(start);
    ms.push_back(took);
    state.SetIterationTime(took / 1000.0);
    if (values.size() != static_cast<size_t>(kPoints)) state.SkipWithError("points missing");
  }
  benchreport::Record(state, ms, {});
}
BENCHMARK(BM_MemoryLinkGetValueSets)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_MemoryLinkRefreshValueSets(benchmark::State& state) {
  const std::vector<DataPointEntry> points = VirtualPoints();
  CMemoryLink link(nullptr);
  link.SetPointList(points);
  link.Init();
  CMemoryLink::ValueSet values;
  uint64_t version = 0;
  link.RefreshValueSets(values, version);  // the first call writes the names
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    link.RefreshValueSets(values, version);
    const double took = MsSince(start);
    ms.push_back(took);
    state.SetIterationTime(took / 1000.0);
  }
  if (values.size() != static_cast<size_t>(kPoints)) state.SkipWithError("points missing");
  benchreport::Record(state, ms, {});
}
BENCHMARK(BM_MemoryLinkRefreshValueSets)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// ---- Redis

struct RedisTarget {
  std::string host = Env("QOR_REDIS_HOST", "127.0.0.1");
  int port = std::atoi(Env("QOR_REDIS_PORT", "6379").c_str());
  std::string password = Env("QOR_REDIS_PASSWORD", "");
};

redisContext* OpenRedis(const RedisTarget& target) {
  redisContext* c = redisConnectWithTimeout(target.host.c_str(), target.port, timeval{1, 500000});
  if (c == nullptr || c->err != 0) {
    if (c) redisFree(c);
    return nullptr;
  }
  redisSetTimeout(c, timeval{5, 0});
  if (!target.password.empty()) {
    void* reply = redisCommand(c, "AUTH %b", target.password.data(), target.password.size());
    const bool ok = reply != nullptr && static_cast<redisReply*>(reply)->type != REDIS_REPLY_ERROR;
    if (reply) freeReplyObject(reply);
    if (!ok) {
      redisFree(c);
      return nullptr;
    }
  }
  return c;
}


void BM_RedisSetValues(benchmark::State& state) {
  const RedisTarget target;
  redisContext* minimal = OpenRedis(target);
  RedisManager redis;
  redis.SetPassword(target.password);
  if (minimal == nullptr || !redis.Init(platform::text::Utf8ToWide(target.host), target.port)) {
    state.SkipWithError("redis not reachable");
    if (minimal) redisFree(minimal);
    return;
  }
  // The second connection's keys and values: "name,0,time,value,0" under ACQDATA_R_<name>.
  std::vector<std::string> keys;
  std::vector<std::vector<std::string>> valueSets(kValueSets);
  for (int i = 0; i < kPoints; ++i) {
    const std::string name = PointName(i);
    keys.push_back("qor_bench:ACQDATA_R_" + name);
    for (int set = 0; set < kValueSets; ++set) {
      valueSets[set].push_back(name + ",0,2024-03-05 07:08:0" + std::to_string(set) + "," +
                               std::to_string(15 + (i + set) % 20) + ".25,0");
    }
  }
  platform::console::SetEnabled(false);
  std::vector<double> reference, ours;
  int turn = 0;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      const std::vector<std::string>& values = valueSets[(2 * turn + k) % kValueSets];
      const auto start = std::chrono::steady_clock::now();
      if ((turn + k) % 2 == 0) {
        if (!benchredis::PipelinedSets(minimal, keys, values)) state.SkipWithError("minimal loop failed");
        reference.push_back(MsSince(start));
      } else {
        if (!redis.set_values(keys, values)) state.SkipWithError("set_values failed");
        ours.push_back(MsSince(start));
      }
    }
    ++turn;
  }
  platform::console::SetEnabled(true);
  for (const std::string& key : keys) redisAppendCommand(minimal, "DEL %b", key.data(), key.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    void* reply = nullptr;
    if (redisGetReply(minimal, &reply) != REDIS_OK) break;
    freeReplyObject(reply);
  }
  redisFree(minimal);
  benchreport::Record(state, ours, reference);
}
BENCHMARK(BM_RedisSetValues)->Unit(benchmark::kMillisecond)->Iterations(6);

// ---- minimum and maximum maps

// Value sets of 50,000 changed entries in collection order, as input collection hands them over.
std::vector<CZAFTDataLinkManager::Entries> MinMaxRows() {
  std::vector<CZAFTDataLinkManager::Entries> sets(kValueSets);
  for (int set = 0; set < kValueSets; ++set) {
    const SystemTime time = platform::time::MakeSystemTime(2024, 3, 5, 7, 8, set);
    sets[set].reserve(kPoints);
    for (int i = 0; i < kPoints; ++i) {
      // Up and down between the sets, so both maps get replacements.
      const int step = (set % 2 == 0) ? set : -set;
      sets[set].emplace_back(time, PointName(i), std::to_wstring(20 + (i + step) % 13) + L".5");
    }
  }
  return sets;
}

// filled: the maps hold every name before each timed call; else they are emptied before it.
void RunMinMax(benchmark::State& state, bool filled) {
  const std::vector<CZAFTDataLinkManager::Entries> sets = MinMaxRows();
  CZAFTDataLinkManager manager(nullptr, nullptr, true);
  CZAFTDataLinkManager::Entries taken;
  manager.UpdateMinMaxValues(sets[0]);
  std::vector<double> ms;
  int call = 1;
  for (auto _ : state) {
    if (!filled) manager.TakeMinMaxValues(taken);
    const auto start = std::chrono::steady_clock::now();
    manager.UpdateMinMaxValues(sets[call++ % kValueSets]);
    const double took = MsSince(start);
    ms.push_back(took);
    state.SetIterationTime(took / 1000.0);
  }
  manager.TakeMinMaxValues(taken);
  if (taken.size() != 2u * kPoints) state.SkipWithError("entries missing");
  benchreport::Record(state, ms, {});
}

void BM_UpdateMinMaxFilled(benchmark::State& state) { RunMinMax(state, true); }
void BM_UpdateMinMaxEmpty(benchmark::State& state) { RunMinMax(state, false); }
BENCHMARK(BM_UpdateMinMaxFilled)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_UpdateMinMaxEmpty)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchreport::CRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  const std::string points = std::to_string(kPoints);
  benchreport::PrintSpread("GetValueSets of " + points + " virtual points",
                           reporter.Get("BM_MemoryLinkGetValueSets").ours);
  benchreport::PrintSpread("RefreshValueSets of " + points + " virtual points",
                           reporter.Get("BM_MemoryLinkRefreshValueSets").ours);
  benchreport::PrintRatio("set_values of " + points + " ACQDATA_R_ pairs, against the pipelined hiredis floor",
                          reporter.Get("BM_RedisSetValues"), 0.0);
  benchreport::PrintSpread("UpdateMinMaxValues, " + points + " changes into filled maps",
                           reporter.Get("BM_UpdateMinMaxFilled").ours);
  benchreport::PrintSpread("UpdateMinMaxValues, " + points + " changes into empty maps",
                           reporter.Get("BM_UpdateMinMaxEmpty").ours);
  benchmark::Shutdown();
  return 0;
}
