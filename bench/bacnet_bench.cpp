// GetValueSet of the BACnet client with 10,000 answered points (under its request lock), against
// a loop that converts the same numbers and formats them with the same precision into the same
// kind of value set. Target: ratio at most 1.5. The arms run in turns, the order alternating every
// iteration; each figure is the median of its arm's iterations. Needs no network.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/point/value_text.h"
#include "dataengine/fieldbus/bacnet/bacnet_ctrl.h"
#include "dataengine/fieldbus/bacnet/bacnet_ip_datalink.h"
#include "platform/console/console.h"

namespace {

namespace bn = platform::bacnet;

constexpr int kPoints = 10'000;
constexpr int kGroup = 20;
constexpr double kTarget = 1.5;

struct Figures {
  double oursMs = 0;
  double referenceMs = 0;
};
Figures g_figures;

double Median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

double MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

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
        reference.clear();
        for (int i = 0; i < kPoints; ++i) {
          reference.emplace_back(points[i].name, DoubleToWString(2, points[i].ConvertValue(true, numbers[i])));
        }
        referenceMs.push_back(MsSince(start));
      }
    }
    oursFirst = !oursFirst;
  }
  if (ours.size() != kPoints + 2 || ours[kPoints - 1] != reference[kPoints - 1]) {
    state.SkipWithError("the value sets differ");
  }
  g_figures = {Median(oursMs), Median(referenceMs)};
  state.counters["ours_ms"] = g_figures.oursMs;
  state.counters["loop_ms"] = g_figures.referenceMs;
  state.counters["ratio"] = g_figures.oursMs / g_figures.referenceMs;
}
BENCHMARK(BM_GetValueSet)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const double ratio = g_figures.referenceMs > 0 ? g_figures.oursMs / g_figures.referenceMs : 0.0;
  const bool met = ratio > 0 && ratio <= kTarget;
  std::printf("\nGetValueSet of %d points: BACnet client %.2f ms, convert-and-format loop %.2f ms, ratio %.2f "
              "(target %.1f: %s)\n",
              kPoints, g_figures.oursMs, g_figures.referenceMs, ratio, kTarget, met ? "met" : "MISSED");
  benchmark::Shutdown();
  return met ? 0 : 1;
}
