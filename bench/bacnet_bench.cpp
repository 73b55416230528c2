// GetValueSet of the BACnet client with 10,000 answered points (under its request lock), against a
// floor written here: under a lock of its own it scales the same stored numbers by the points'
// factors (read once from their configuration), formats them with the same precision by
// std::to_chars and fills the same kind of value set, the two status entries included. Target: ratio at
// most 1.5. The arms run in turns, the order alternating every iteration; the minimum and the
// median of each arm's iterations are printed, the ratio is of the medians. Needs no network.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cwchar>
#include <mutex>
#include <string>
#include <vector>

#include "bench/bench_figures.h"
#include "bench/floor_json.h"
#include "dataengine/fieldbus/bacnet/bacnet_ctrl.h"
#include "dataengine/fieldbus/bacnet/bacnet_ip_datalink.h"
#include "platform/console/console.h"

namespace {

namespace bn = platform::bacnet;

constexpr int kPoints = 10'000;
constexpr int kGroup = 20;
constexpr double kTarget = 1.5;

benchreport::Comparison g_figures;

using benchreport::MsSince;

void BM_GetValueSet(benchmark::State& state) {
  platform::console::SetEnabled(false);
  std::vector<DataPointEntry> points;
  points.reserve(kPoints);
  for (int i = 0; i < kPoints; ++i) {
    DataPointEntry point;
    point.id = i + 1;
    point.name = L"B" + std::to_wstring(i % 7) + L"_VAV_" + std::to_wstring(10000 + i) + L"_RoomTemp";
    point.sourceType = L"bacnet";
    point.param1 = L"1234";
    point.param2 = L"AV";
    point.param3 = std::to_wstring(i);
    point.param4 = i % 2 ? L"10" : L"";
    points.push_back(point);
  }
  CBacnetCtrl ctrl(30, 1000, 500, 0, 2, kGroup, 0);
  ctrl.SetPointList(points);
  const bn::Address device = bn::BipAddress(htonl(0x7F000003u), htons(47808));
  Zaftdatalink::BacnetIpDatalink::Stack().AddressAdd(1234, 1476, device);
  // Every point answered once, as ReadPropertyMultiple acknowledgements store them.
  std::vector<double> numbers(kPoints);
  for (int first = 0; first < kPoints; first += kGroup) {
    std::vector<std::wstring> names;
    std::vector<bn::ReadAccessResult> answers;
    for (int i = first; i < first + kGroup && i < kPoints; ++i) {
      names.push_back(points[i].name);
      numbers[i] = static_cast<float>(i * 0.37);
      bn::ReadAccessResult result;
      result.object = {bn::objecttype::kAnalogValue, static_cast<uint32_t>(i)};
      bn::PropertyResult property;
      property.values.push_back(bn::ApplicationValue::Real(static_cast<float>(numbers[i])));
      result.results.push_back(property);
      answers.push_back(result);
    }
    const uint8_t invoke = static_cast<uint8_t>(1 + (first / kGroup) % 200);
    ctrl.AddPendingForTesting(invoke, names);
    ctrl.OnReceiveReadMultiple(answers, &device, invoke);
  }

  // The floor's configuration: each point's factor (0: none), taken from its text once.
  std::vector<double> factors(kPoints, 0.0);
  for (int i = 0; i < kPoints; ++i) {
    if (!points[i].param4.empty()) factors[i] = std::wcstod(points[i].param4.c_str(), nullptr);
  }
  std::mutex floorLock;
  const std::string engineLog;
  CBacnetCtrl::ValueSet ours;
  CBacnetCtrl::ValueSet reference;
  ours.reserve(kPoints + 2);
  reference.reserve(kPoints + 2);
  std::vector<double> oursMs, referenceMs;
  bool oursFirst = true;
  for (auto _ : state) {
    for (int arm = 0; arm < 2; ++arm) {
      const auto start = std::chrono::steady_clock::now();
      if ((arm == 0) == oursFirst) {
        ours.clear();
        ctrl.GetValueSet(ours);
        oursMs.push_back(MsSince(start));
      } else {
        std::lock_guard<std::mutex> guard(floorLock);
        reference.clear();
        char text[40];
        for (int i = 0; i < kPoints; ++i) {
          const double value = factors[i] != 0.0 ? numbers[i] / factors[i] : numbers[i];
          const int length = floortext::FormatDecimals(text, sizeof(text), 2, value);
          reference.emplace_back(points[i].name, floortext::Widen(text, length));
        }
        const int length = std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d", 2024, 3, 5, 7, 8, 9);
        reference.emplace_back(L"time_update_bacnet", floortext::Widen(text, length));
        reference.emplace_back(L"log_engine_bacnet", std::wstring(engineLog.begin(), engineLog.end()));
        referenceMs.push_back(MsSince(start));
      }
    }
    oursFirst = !oursFirst;
  }
  bool same = ours.size() == reference.size() && ours.size() == kPoints + 2;
  for (int i = 0; same && i < kPoints; ++i) same = ours[i] == reference[i];
  if (!same) state.SkipWithError("the value sets differ");
  g_figures = benchreport::Compare(oursMs, referenceMs);
  state.counters["ours_ms"] = g_figures.ours.median;
  state.counters["floor_ms"] = g_figures.floor.median;
  state.counters["ratio"] = g_figures.Ratio();
}
BENCHMARK(BM_GetValueSet)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\n");
  const bool met = benchreport::PrintRatio("GetValueSet of " + std::to_string(kPoints) +
                                               " points, BACnet client against the floor",
                                           g_figures, kTarget);
  benchmark::Shutdown();
  return met ? 0 : 1;
}
