// The OPC engine's two hot paths, each against a reference measured in the same run:
//  - GetValueSet of 10,000 points whose items hold cached values (the read thread rests, so the
//    call does no I/O), against a loop doing the same text -> number -> text work on plain arrays
//    into the same kind of value set. Target: ratio at most 2.
//  - a data-change frame of 10,000 items sent by the simulated bridge and applied to the items
//    (received, parsed, converted and stored), against JsonCpp parsing the same frame text alone.
//    Target: ratio at most 1.5.
// The arms run in turns, the order alternating every iteration; each figure is the median of its
// arm's iterations. Needs python3 and loopback (tests/peers/opcda_bridge_sim.py).
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/point/value_text.h"
#include "dataengine/sources/opc/k_group.h"
#include "dataengine/sources/opc/k_item.h"
#include "dataengine/sources/opc/opc_engine.h"
#include "platform/console/console.h"
#include "platform/opcda/bridge_codec.h"
#include "platform/text/text.h"
#include "tests/dataengine/opc/bridge_sim.h"
#include "tests/dataengine/opc/opc_sim_config.h"

namespace {

constexpr int kItems = 10'000;
constexpr double kValueSetTarget = 2.0;
constexpr double kFrameTarget = 1.5;
constexpr char kToken[] = "bench-token";

struct Figures {
  double oursMs = 0;
  double referenceMs = 0;
};
Figures g_valueSet;
Figures g_frame;

double Median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

double MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

std::string ItemId(int i) { return "AHU" + std::to_string(i % 7) + ".Supply.Temp" + std::to_string(10000 + i); }

// The simulated bridge with 10,000 items and an engine that read them once on its read thread.
struct Fixture {
  std::filesystem::path folder = std::filesystem::temp_directory_path() / "qor_opc_bench";
  CBridgeSim sim;
  std::unique_ptr<COPCEngine> engine;
  std::vector<std::wstring> names;

  bool Start() {
    std::filesystem::create_directories(folder);
    Json::Value items;
    for (int i = 0; i < kItems; ++i) items[ItemId(i)] = opcsim::Item(VT_R8, 20.0 + (i % 100) * 0.125);
    if (!sim.Start(folder, "bench", opcsim::Config(kToken, items))) return false;
    opcsim::UseBridge(sim.Port(), kToken, 30'000);
    OPCEngineSettings settings;
    settings.host = L"127.0.0.1";
    settings.clientThread = 1;
    settings.mutilCount = 500;
    settings.cmdSleepMs = 0;
    settings.pollSleepS = 100'000;  // one pass, then rest
    std::vector<DataPointEntry> points;
    for (int i = 0; i < kItems; ++i) {
      DataPointEntry point;
      point.name = L"B" + std::to_wstring(i % 7) + L"_AHU_" + std::to_wstring(10000 + i) + L"_SupplyAirTemp";
      point.sourceType = L"OPC";
      point.param1 = platform::text::Utf8ToWide(ItemId(i));
      point.param2 = L"VT_R8";
      point.param3 = platform::text::Utf8ToWide(opcsim::kProgId);
      names.push_back(point.name);
      points.push_back(std::move(point));
    }
    engine = std::make_unique<COPCEngine>(nullptr, nullptr, settings);
    engine->SetPointList(points);
    if (!engine->Init(0)) return false;
    // Until the read thread's first pass has stored every value.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    OPCValueSet values;
    while (std::chrono::steady_clock::now() < deadline) {
      values.clear();
      engine->GetValueSet(values);
      if (values.size() == kItems + 1) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  ~Fixture() {
    if (engine) engine->Exit();
  }
};

Fixture* g_fixture = nullptr;

void BM_GetValueSet(benchmark::State& state) {
  Fixture& f = *g_fixture;
  std::vector<std::wstring> texts;
  for (int i = 0; i < kItems; ++i) texts.push_back(DoubleToWString(6, 20.0 + (i % 100) * 0.125));
  OPCValueSet ours;
  OPCValueSet reference;
  ours.reserve(kItems + 1);
  reference.reserve(kItems + 1);
  std::vector<double> oursMs, referenceMs;
  bool oursFirst = true;
  for (auto _ : state) {
    for (int arm = 0; arm < 2; ++arm) {
      const auto start = std::chrono::steady_clock::now();
      if ((arm == 0) == oursFirst) {
        ours.clear();
        f.engine->GetValueSet(ours);
        oursMs.push_back(MsSince(start));
      } else {
        reference.clear();
        for (int i = 0; i < kItems; ++i) {
          reference.emplace_back(f.names[i], DoubleToWString(2, platform::text::WideToDouble(texts[i])));
        }
        referenceMs.push_back(MsSince(start));
      }
    }
    oursFirst = !oursFirst;
  }
  if (ours.size() != kItems + 1 || ours[kItems - 1].second != reference[kItems - 1].second) {
    state.SkipWithError("the value sets differ");
  }
  g_valueSet = {Median(oursMs), Median(referenceMs)};
  state.counters["ours_ms"] = g_valueSet.oursMs;
  state.counters["loop_ms"] = g_valueSet.referenceMs;
  state.counters["ratio"] = g_valueSet.oursMs / g_valueSet.referenceMs;
}

// The callback frame the bridge sends for a data change of every item, with value seed.
std::string ChangeFrame(CKGroup* group, const std::vector<CKItem*>& items, int seed) {
  Json::Value args;
  args["trans"] = 0;
  args["group"] = group->ClientHandle();
  args["mquality"] = 0;
  args["merror"] = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    args["client"].append(items[i]->m_clientHandle);
    Json::Value value;
    value["vt"] = VT_R8;
    value["v"] = seed + static_cast<double>(i) * 0.5;
    args["values"].append(value);
    args["qualities"].append(192);
    args["times"].append(Json::UInt64(133000000000000000ull + i));
    args["errors"].append(0);
  }
  Json::Value frame;
  frame["cb"] = 900000 + seed;
  frame["cookie"] = group->m_callbackCookie;
  frame["iface"] = "IOPCDataCallback";
  frame["method"] = "OnDataChange";
  frame["args"] = args;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, frame);
}

void BM_DataChangeFrame(benchmark::State& state) {
  Fixture& f = *g_fixture;
  CKGroup* group = f.engine->GetConnection()->Group();
  std::vector<CKItem*> items;
  for (int i = 0; i < kItems; ++i) items.push_back(f.engine->GetConnection()->FindItem(platform::text::Utf8ToWide(ItemId(i))));
  CKItem* last = items.back();
  Json::CharReaderBuilder builder;
  builder["rejectDupKeys"] = true;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::vector<double> oursMs, referenceMs;
  bool oursFirst = true;
  int seed = 1;
  for (auto _ : state) {
    const std::string text = ChangeFrame(group, items, seed);
    Json::Value raw;
    raw["cmd"] = "raw";
    raw["bytes"] = opcda::Base64Encode(opcda::EncodeFrame(text));
    const double expected = seed + (kItems - 1) * 0.5;
    ++seed;
    for (int arm = 0; arm < 2; ++arm) {
      if ((arm == 0) == oursFirst) {
        const auto start = std::chrono::steady_clock::now();
        f.sim.Control(raw);
        for (;;) {
          Project::Tools::ScopedLock guard(last->Lock());
          if (last->m_value.vt == VT_R8 && last->m_value.dblVal == expected) break;
        }
        oursMs.push_back(MsSince(start));
      } else {
        const auto start = std::chrono::steady_clock::now();
        Json::Value parsed;
        std::string errors;
        reader->parse(text.data(), text.data() + text.size(), &parsed, &errors);
        benchmark::DoNotOptimize(parsed);
        referenceMs.push_back(MsSince(start));
      }
    }
    oursFirst = !oursFirst;
  }
  g_frame = {Median(oursMs), Median(referenceMs)};
  state.counters["ours_ms"] = g_frame.oursMs;
  state.counters["parse_ms"] = g_frame.referenceMs;
  state.counters["ratio"] = g_frame.oursMs / g_frame.referenceMs;
}

BENCHMARK(BM_GetValueSet)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DataChangeFrame)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  platform::console::SetEnabled(false);
  Fixture fixture;
  if (!fixture.Start()) {
    std::fprintf(stderr, "the simulated bridge or the engine did not start: %s\n", fixture.sim.Error().c_str());
    return 1;
  }
  g_fixture = &fixture;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const double setRatio = g_valueSet.referenceMs > 0 ? g_valueSet.oursMs / g_valueSet.referenceMs : 0.0;
  const double frameRatio = g_frame.referenceMs > 0 ? g_frame.oursMs / g_frame.referenceMs : 0.0;
  const bool setMet = setRatio > 0 && setRatio <= kValueSetTarget;
  const bool frameMet = frameRatio > 0 && frameRatio <= kFrameTarget;
  std::printf("\nGetValueSet of %d cached items: engine %.2f ms, text-number-text loop %.2f ms, ratio %.2f "
              "(target %.1f: %s)\n",
              kItems, g_valueSet.oursMs, g_valueSet.referenceMs, setRatio, kValueSetTarget, setMet ? "met" : "MISSED");
  std::printf("data-change frame of %d items: applied %.2f ms, JsonCpp parse alone %.2f ms, ratio %.2f "
              "(target %.1f: %s)\n",
              kItems, g_frame.oursMs, g_frame.referenceMs, frameRatio, kFrameTarget, frameMet ? "met" : "MISSED");
  benchmark::Shutdown();
  return setMet && frameMet ? 0 : 1;
}
