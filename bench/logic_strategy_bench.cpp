// The logic engine's strategy-facing hot paths, each against a minimal loop doing the same work,
// measured in turns in the same run (the order of each pair alternates):
//  - 1,000,000 GetDoubleValue calls over a cache of 50,000 points against a map lookup and wcstod
//    under a recursive mutex. Target: ratio at most 1.5.
//  - One publisher cycle of 10,000 packages on 10 queues of the benchmark's own (fold, styled JSON,
//    publish) against a floor doing the same with the JSON text written by hand and rabbitmq-c.
//    Target: ratio at most 1.3.
// Each figure is the minimum and the median of its side's repetitions; the ratio is of the medians. Needs the RabbitMQ server
//    of scripts/services.sh (QOR_BROKER_HOST, QOR_BROKER_PORT, QOR_BROKER_USER, QOR_BROKER_PASSWORD
//    or their defaults).
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "bench/bench_figures.h"
#include "bench/broker_bench_support.h"
#include "bench/floor_json.h"

#include "logicengine/dataaccess/rabbitmq_publisher.h"
#include "logicengine/dataaccess/zaft_data_access.h"
#include "platform/console/console.h"
#include "platform/text/text.h"

namespace {

constexpr int kPoints = 50'000;
constexpr int kReads = 1'000'000;
constexpr int kPackages = 10'000;
constexpr int kQueues = 10;

using benchreport::MsSince;

// The figures of every comparison, printed after the runs.
std::vector<std::tuple<std::string, benchreport::Comparison, double>> g_summary;

template <typename Minimal, typename Ours, typename Prepare>
void Paired(benchmark::State& state, const char* what, double target, Minimal minimal, Ours ours, Prepare prepare) {
  std::vector<double> minimalMs;
  std::vector<double> oursMs;
  bool minimalFirst = true;
  auto timed = [&](auto& arm, std::vector<double>& times) {
    prepare();
    const auto start = std::chrono::steady_clock::now();
    arm();
    times.push_back(MsSince(start));
  };
  for (auto _ : state) {
    benchreport::RunBoth(minimalFirst, [&] { timed(minimal, minimalMs); }, [&] { timed(ours, oursMs); });
    minimalFirst = !minimalFirst;
  }
  const benchreport::Comparison c = benchreport::Compare(oursMs, minimalMs);
  state.counters["minimal_ms"] = c.floor.median;
  state.counters["ours_ms"] = c.ours.median;
  state.counters["ratio"] = c.Ratio();
  g_summary.emplace_back(what, c, target);
}

std::wstring PointName(int i) { return L"point_" + std::to_wstring(i); }

void BM_GetDoubleValue(benchmark::State& state) {
  qorlogic::CZAFTDataAccess access(nullptr);
  std::vector<qorlogic::Zaftdatalink::CRealTimeDataEntry> rows;
  std::map<std::wstring, std::pair<SystemTime, std::wstring>> cache;
  for (int i = 0; i < kPoints; ++i) {
    std::wstring value = std::to_wstring(i) + L".25";
    rows.emplace_back(SystemTime{}, platform::text::WideToUtf8(PointName(i)), value);
    cache[PointName(i)] = {SystemTime{}, value};
  }
  access.LoadInputCache(rows);
  std::vector<std::wstring> names;
  for (int64_t i = 0; i < kReads; ++i) names.push_back(PointName(static_cast<int>((i * 7919) % kPoints)));
  std::recursive_mutex lock;
  double sum = 0;
  Paired(
      state, "GetDoubleValue", 1.5,
      [&] {
        for (const std::wstring& name : names) {
          std::lock_guard<std::recursive_mutex> guard(lock);
          auto it = cache.find(name);
          if (it != cache.end()) sum += std::wcstod(it->second.second.c_str(), nullptr);
        }
      },
      [&] {
        double value = 0;
        for (const std::wstring& name : names) {
          if (access.GetDoubleValue(name, value)) sum += value;
        }
      },
      [] {});
  benchmark::DoNotOptimize(sum);
}

BrokerSettings Broker() {
  const benchmq::Account account;
  BrokerSettings b;
  b.host = account.host;
  b.port = account.port;
  b.user = account.user;
  b.password = account.password;
  return b;
}

std::string QueueName(int q) { return "qorlogic_bench_command" + std::to_string(q); }

void Purge(amqp_connection_state_t conn) {
  for (int q = 0; q < kQueues; ++q) {
    amqp_queue_purge(conn, 1, amqp_cstring_bytes(QueueName(q).c_str()));
    amqp_get_rpc_reply(conn);
  }
}

void BM_PublisherCycle(benchmark::State& state) {
  const BrokerSettings broker = Broker();
  amqp_connection_state_t conn = benchmq::Open();
  qorlogic::CRabbitMQPublisher publisher(broker);
  if (!conn || !publisher.Connect()) {
    state.SkipWithError("RabbitMQ not reachable");
    if (conn) amqp_destroy_connection(conn);
    return;
  }
  for (int q = 0; q < kQueues; ++q) {
    amqp_queue_declare(conn, 1, amqp_cstring_bytes(QueueName(q).c_str()), 0, 0, 0, 1, amqp_empty_table);
    amqp_get_rpc_reply(conn);
  }
  struct Package {
    std::wstring queue, point, value;
  };
  std::vector<Package> packages;
  for (int i = 0; i < kPackages; ++i) {
    packages.push_back({platform::text::Utf8ToWide(QueueName(i % kQueues)), PointName(i), std::to_wstring(i) + L".5"});
  }
  Paired(
      state, "publisher cycle", 1.3,
      [&] {
        // Folded by queue, then by point (a later value replaces an earlier one), in byte order.
        std::map<std::string, std::map<std::string, std::string>> byQueue;
        std::string queue, point, value;
        for (const Package& p : packages) {
          floortext::ToUtf8(p.queue, queue);
          floortext::ToUtf8(p.point, point);
          floortext::ToUtf8(p.value, value);
          byQueue[queue][point] = value;
        }
        const amqp_basic_properties_t props = benchmq::TextMessageProperties();
        std::string body;
        for (const auto& [name, members] : byQueue) {
          body.clear();
          floorjson::Begin(body);
          size_t left = members.size();
          for (const auto& [member, text] : members) floorjson::Member(body, member, text, --left == 0);
          floorjson::End(body);
          amqp_bytes_t bytes{body.size(), body.data()};
          amqp_basic_publish(conn, 1, amqp_empty_bytes, amqp_cstring_bytes(name.c_str()), 0, 0, &props, bytes);
        }
      },
      [&] {
        for (const Package& p : packages) publisher.AddPackage(p.queue, p.point, p.value);
        publisher.PublishCycle();
      },
      [&] { Purge(conn); });
  for (int q = 0; q < kQueues; ++q) {
    amqp_queue_delete(conn, 1, amqp_cstring_bytes(QueueName(q).c_str()), 0, 0);
    amqp_get_rpc_reply(conn);
  }
  amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS);
  amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn);
}

BENCHMARK(BM_GetDoubleValue)->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_PublisherCycle)->Unit(benchmark::kMillisecond)->Iterations(6);

}  // namespace

int main(int argc, char** argv) {
  platform::console::SetEnabled(false);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n");
  bool met = true;
  for (const auto& [what, comparison, target] : g_summary) met = benchreport::PrintRatio(what, comparison, target) && met;
  return met ? 0 : 1;
}
