// The OPC engine's two hot paths, each against a reference measured in the same run:
//  - GetValueSet of 10,000 points whose items hold cached values (the read thread rests, so the
//    call does no I/O), against a floor written here: for each item, under a lock of its own, the
//    cached number is formatted with the same precision by std::to_chars into the same kind of value
//    set, the status entry included. Target: ratio at most 2.
//  - a data-change frame of 10,000 items sent by the simulated bridge and applied to the items
//    (received, parsed, converted and stored), against a floor that takes the same frame bytes
//    (length prefix and text), parses them with JsonCpp, decodes each item's handle, value,
//    quality, time and error and stores value, quality and time into its item (found by handle,
//    under the item's own lock). Target: ratio at most 1.5.
// The arms run in turns, the order alternating every iteration; the minimum and the median of each
// arm's iterations are printed, the ratio is of the medians. Needs python3 and loopback (tests/peers/opcda_bridge_sim.py).
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <algorithm>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/bench_figures.h"
#include "bench/floor_json.h"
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

benchreport::Comparison g_valueSet;
benchreport::Comparison g_frame;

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
  // The floor's items: the cached number of each, with a lock of its own.
  struct FloorItem {
    std::mutex lock;
    double value = 0.0;
  };
  std::vector<FloorItem> items(kItems);
  for (int i = 0; i < kItems; ++i) items[i].value = 20.0 + (i % 100) * 0.125;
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
        char text[40];
        for (int i = 0; i < kItems; ++i) {
          double value = 0.0;
          {
            std::lock_guard<std::mutex> guard(items[i].lock);
            value = items[i].value;
          }
          const int length = floortext::FormatDecimals(text, sizeof(text), 2, value);
          reference.emplace_back(f.names[i], floortext::Widen(text, length));
        }
        const int length = std::snprintf(text, sizeof(text), "%4d-%02d-%02d %02d:%02d:%02d", 2024, 3, 5, 7, 8, 9);
        reference.emplace_back(L"time_update_opc0", floortext::Widen(text, length));
        referenceMs.push_back(MsSince(start));
      }
    }
    oursFirst = !oursFirst;
  }
  bool same = ours.size() == reference.size() && ours.size() == kItems + 1;
  for (int i = 0; same && i < kItems; ++i) same = ours[i] == reference[i];
  if (!same) state.SkipWithError("the value sets differ");
  g_valueSet = benchreport::Compare(oursMs, referenceMs);
  state.counters["ours_ms"] = g_valueSet.ours.median;
  state.counters["floor_ms"] = g_valueSet.floor.median;
  state.counters["ratio"] = g_valueSet.Ratio();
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

// The floor's item: the last value, quality and time stamp, with a lock of its own.
struct FloorItem {
  std::mutex lock;
  double value = 0.0;
  uint16_t quality = 0;
  uint64_t time = 0;
};

// The frame as the bridge sends it: a 4-byte big-endian length, then the text.
std::string Framed(const std::string& text) {
  const auto n = static_cast<uint32_t>(text.size());
  std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
  return frame + text;
}

// The floor: one frame's data change decoded and stored; the number of items stored.
int FloorApply(const std::string& frame, Json::CharReader& reader,
               const std::unordered_map<uint32_t, FloorItem*>& byHandle) {
  if (frame.size() < 4) return 0;
  const auto* head = reinterpret_cast<const unsigned char*>(frame.data());
  const uint32_t length = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | head[3];
  if (length > frame.size() - 4) return 0;
  Json::Value parsed;
  std::string errors;
  if (!reader.parse(frame.data() + 4, frame.data() + 4 + length, &parsed, &errors) || !parsed.isObject()) return 0;
  if (parsed["method"].asString() != "OnDataChange") return 0;
  const Json::Value& args = parsed["args"];
  const Json::Value& handles = args["client"];
  const Json::Value& values = args["values"];
  const Json::Value& qualities = args["qualities"];
  const Json::Value& times = args["times"];
  const Json::Value& itemErrors = args["errors"];
  if (!handles.isArray() || values.size() != handles.size() || qualities.size() != handles.size() ||
      times.size() != handles.size() || itemErrors.size() != handles.size()) {
    return 0;
  }
  int stored = 0;
  auto vi = values.begin();
  auto qi = qualities.begin();
  auto ti = times.begin();
  auto ei = itemErrors.begin();
  for (auto hi = handles.begin(); hi != handles.end(); ++hi, ++vi, ++qi, ++ti, ++ei) {
    if (!hi->isUInt() || !qi->isUInt() || !ti->isUInt64() || !ei->isInt() || !vi->isObject()) continue;
    const Json::Value& vt = (*vi)["vt"];
    const Json::Value& v = (*vi)["v"];
    if (!vt.isUInt() || vt.asUInt() != VT_R8 || !v.isNumeric() || ei->asInt() != 0) continue;
    const auto found = byHandle.find(hi->asUInt());
    if (found == byHandle.end()) continue;
    FloorItem& item = *found->second;
    std::lock_guard<std::mutex> guard(item.lock);
    item.value = v.asDouble();
    item.quality = static_cast<uint16_t>(qi->asUInt());
    item.time = ti->asUInt64();
    ++stored;
  }
  return stored;
}

void BM_DataChangeFrame(benchmark::State& state) {
  Fixture& f = *g_fixture;
  CKGroup* group = f.engine->GetConnection()->Group();
  std::vector<CKItem*> items;
  for (int i = 0; i < kItems; ++i) items.push_back(f.engine->GetConnection()->FindItem(platform::text::Utf8ToWide(ItemId(i))));
  CKItem* last = items.back();
  // The floor's items and their index by client handle (built once, as the configuration is).
  std::vector<FloorItem> floorItems(kItems);
  std::unordered_map<uint32_t, FloorItem*> byHandle;
  byHandle.reserve(kItems);
  for (int i = 0; i < kItems; ++i) byHandle[items[i]->m_clientHandle] = &floorItems[i];
  Json::CharReaderBuilder builder;
  builder["rejectDupKeys"] = true;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::vector<double> oursMs, referenceMs;
  bool oursFirst = true;
  int seed = 1;
  for (auto _ : state) {
    const std::string text = ChangeFrame(group, items, seed);
    const std::string frame = Framed(text);
    Json::Value raw;
    raw["cmd"] = "raw";
    raw["bytes"] = opcda::Base64Encode(frame);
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
        const int stored = FloorApply(frame, *reader, byHandle);
        referenceMs.push_back(MsSince(start));
        if (stored != kItems || floorItems.back().value != expected) state.SkipWithError("the floor stored too little");
      }
    }
    oursFirst = !oursFirst;
  }
  g_frame = benchreport::Compare(oursMs, referenceMs);
  state.counters["ours_ms"] = g_frame.ours.median;
  state.counters["floor_ms"] = g_frame.floor.median;
  state.counters["ratio"] = g_frame.Ratio();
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
  std::printf("\n");
  const bool setMet = benchreport::PrintRatio("GetValueSet of " + std::to_string(kItems) +
                                                  " cached items, engine against the floor",
                                              g_valueSet, kValueSetTarget);
  const bool frameMet = benchreport::PrintRatio("data-change frame of " + std::to_string(kItems) +
                                                    " items applied, against the floor",
                                                g_frame, kFrameTarget);
  benchmark::Shutdown();
  return setMet && frameMet ? 0 : 1;
}
