// One publishing round of 10,000 value packages (from taking the pending list to the last publish)
// and writing 10,000 Redis keys, each against a minimal rabbitmq-c / hiredis loop that sends the
// same bytes in the same run. Needs the broker and Redis of scripts/services.sh (account from the
// QOR_BROKER_* / QOR_REDIS_* variables or the defaults). Prints both ratios; the target is 1.5.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "dataengine/core/messaging/rabbitmq_publisher.h"
#include "common/mq/redis_manager.h"
#include "platform/console/console.h"
#include "platform/text/text.h"

namespace {

constexpr int kPackages = 10'000;
constexpr double kTargetRatio = 1.5;
constexpr const char* kValuesQueue = "rtdata_pv";

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

BrokerSettings Broker() {
  BrokerSettings b;
  b.host = Env("QOR_BROKER_HOST", "127.0.0.1");
  b.port = std::atoi(Env("QOR_BROKER_PORT", "5672").c_str());
  b.user = Env("QOR_BROKER_USER", "plonk");
  b.password = Env("QOR_BROKER_PASSWORD", "plonk");
  return b;
}

// The values texts the real-time writer hands over: a small JSON list per package.
const std::vector<std::string>& ValueTexts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> list;
    for (int i = 0; i < kPackages; ++i) {
      list.push_back("[{\"name\":\"AHU_" + std::to_string(i) + "_SupplyTemp\",\"value\":\"" +
                     std::to_string(15 + i % 20) + ".25\",\"time\":\"2024-03-05 07:08:09\"}]");
    }
    return list;
  }();
  return texts;
}

// A plain rabbitmq-c connection of the benchmark's own.
amqp_connection_state_t OpenBroker() {
  const BrokerSettings b = Broker();
  amqp_connection_state_t conn = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(conn);
  timeval tv{5, 0};
  if (!socket || amqp_socket_open_noblock(socket, b.host.c_str(), b.port, &tv) != AMQP_STATUS_OK ||
      amqp_login(conn, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, b.user.c_str(), b.password.c_str()).reply_type !=
          AMQP_RESPONSE_NORMAL) {
    amqp_destroy_connection(conn);
    return nullptr;
  }
  amqp_channel_open(conn, 1);
  amqp_get_rpc_reply(conn);
  amqp_queue_declare(conn, 1, amqp_cstring_bytes(kValuesQueue), 0, 1, 0, 0, amqp_empty_table);
  amqp_get_rpc_reply(conn);
  return conn;
}

void CloseBroker(amqp_connection_state_t conn) {
  amqp_channel_close(conn, 1, 200);
  amqp_connection_close(conn, 200);
  amqp_destroy_connection(conn);
}

void Purge(amqp_connection_state_t conn) {
  amqp_queue_purge(conn, 1, amqp_cstring_bytes(kValuesQueue));
  amqp_get_rpc_reply(conn);
}

// Sends the console's lines to /dev/null while it lives, so they cost a write as in service
// without mixing into the report.
class CConsoleToNull {
 public:
  CConsoleToNull() {
    std::fflush(stdout);
    m_saved = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ~CConsoleToNull() {
    ::dup2(m_saved, STDOUT_FILENO);
    ::close(m_saved);
  }

 private:
  int m_saved;
};

double Median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

double MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The reference: the same messages built and published by a bare rabbitmq-c loop. Each round
// gets a fresh connection, as the publisher's rounds below do, and leaves the queue empty.
double MinimalPublishRound(amqp_connection_state_t& conn) {
  const std::vector<std::string>& texts = ValueTexts();
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG | AMQP_BASIC_EXPIRATION_FLAG;
  props.content_type = amqp_cstring_bytes("text/plain");
  props.delivery_mode = 1;
  props.expiration = amqp_cstring_bytes("60000");
  std::string body;
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& text : texts) {
    // The same bytes the publisher sends: the text needs only its quotes escaped.
    body.assign("{\n   \"realtime_data\" : \"");
    for (char c : text) {
      if (c == '"' || c == '\\') body.push_back('\\');
      body.push_back(c);
    }
    body.append("\"\n}\n");
    amqp_bytes_t bytes{body.size(), body.data()};
    amqp_basic_publish(conn, 1, amqp_empty_bytes, amqp_cstring_bytes(kValuesQueue), 0, 0, &props, bytes);
  }
  const double ms = MsSince(start);
  Purge(conn);  // on the same channel: after every message of the round
  CloseBroker(conn);
  conn = OpenBroker();
  return ms;
}

// One round of the publisher, with or without its console lines (sent to /dev/null).
double PublisherRound(CRabbitMQPublisher& publisher, amqp_connection_state_t admin, bool consoleLines) {
  for (const std::string& text : ValueTexts()) publisher.AddPackage(kValuesQueue, text, "", "", "", "");
  platform::console::SetEnabled(consoleLines);
  double ms = 0.0;
  {
    CConsoleToNull quiet;
    const auto start = std::chrono::steady_clock::now();
    publisher.PublishRound();
    ms = MsSince(start);
  }
  platform::console::SetEnabled(true);
  // Closing waits until the broker has taken every message of the connection, so the purge
  // empties the queue for the next round.
  publisher.CloseConnection();
  Purge(admin);
  publisher.Connect(false);
  return ms;
}

// Rounds of both kinds alternate, so a load that comes and goes on the machine meets both alike;
// the medians are compared.
void BM_PublishRound(benchmark::State& state) {
  CRabbitMQPublisher publisher(Broker());
  amqp_connection_state_t admin = OpenBroker();
  amqp_connection_state_t minimal = OpenBroker();
  if (!admin || !minimal || !publisher.Connect(true)) {
    state.SkipWithError("broker not reachable");
    if (admin) CloseBroker(admin);
    if (minimal) CloseBroker(minimal);
    return;
  }
  Purge(admin);
  std::vector<double> reference, ours, oursQuiet;
  int turn = 0;
  for (auto _ : state) {
    // Each arm takes each place in turn, so what a round leaves behind on the broker weighs alike.
    for (int k = 0; k < 3; ++k) {
      switch ((turn + k) % 3) {
        case 0: reference.push_back(MinimalPublishRound(minimal)); break;
        case 1: ours.push_back(PublisherRound(publisher, admin, true)); break;
        default: oursQuiet.push_back(PublisherRound(publisher, admin, false)); break;
      }
    }
    ++turn;
    if (!minimal) {
      state.SkipWithError("broker lost");
      break;
    }
  }
  if (minimal) CloseBroker(minimal);
  CloseBroker(admin);
  state.counters["reference_ms"] = Median(reference);
  state.counters["ours_ms"] = Median(ours);
  state.counters["no_console_ms"] = Median(oursQuiet);
  state.counters["ratio"] = Median(ours) / Median(reference);
}

std::vector<std::string> RedisKeys() {
  std::vector<std::string> keys;
  for (int i = 0; i < kPackages; ++i) keys.push_back("qor_bench:ACQDATA_R_AHU_" + std::to_string(i));
  return keys;
}

std::vector<std::string> RedisValues() {
  std::vector<std::string> values;
  for (int i = 0; i < kPackages; ++i) values.push_back(std::to_string(15 + i % 20) + ".25");
  return values;
}

void BM_RedisKeys(benchmark::State& state) {
  const std::string host = Env("QOR_REDIS_HOST", "127.0.0.1");
  const int port = std::atoi(Env("QOR_REDIS_PORT", "6379").c_str());
  const std::string password = Env("QOR_REDIS_PASSWORD", "");
  redisContext* c = redisConnectWithTimeout(host.c_str(), port, timeval{1, 500000});
  RedisManager redis;
  redis.SetPassword(password);
  if (!c || c->err || !redis.Init(platform::text::Utf8ToWide(host), port)) {
    state.SkipWithError("redis not reachable");
    if (c) redisFree(c);
    return;
  }
  if (!password.empty()) freeReplyObject(redisCommand(c, "AUTH %s", password.c_str()));
  const std::vector<std::string> keys = RedisKeys();
  const std::vector<std::string> values = RedisValues();
  std::vector<double> reference, ours;
  int turn = 0;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      const auto start = std::chrono::steady_clock::now();
      if ((turn + k) % 2 == 0) {
        for (size_t i = 0; i < keys.size(); ++i) {
          void* reply =
              redisCommand(c, "SET %b %b", keys[i].data(), keys[i].size(), values[i].data(), values[i].size());
          if (reply) freeReplyObject(reply);
        }
        reference.push_back(MsSince(start));
      } else {
        if (!redis.set_values(keys, values)) state.SkipWithError("set_values failed");
        ours.push_back(MsSince(start));
      }
    }
    ++turn;
  }
  for (const std::string& k : keys) freeReplyObject(redisCommand(c, "DEL %b", k.data(), k.size()));
  redisFree(c);
  state.counters["reference_ms"] = Median(reference);
  state.counters["ours_ms"] = Median(ours);
  state.counters["ratio"] = Median(ours) / Median(reference);
}

BENCHMARK(BM_PublishRound)->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedisKeys)->Iterations(15)->Unit(benchmark::kMillisecond);

// Keeps the counters of each benchmark for the summary.
class CRecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.iterations > 0 && !run.error_occurred) {
        for (const auto& [name, counter] : run.counters) m_counters[run.run_name.function_name][name] = counter.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double Counter(const std::string& run, const std::string& name) const {
    const auto r = m_counters.find(run);
    if (r == m_counters.end()) return 0.0;
    const auto c = r->second.find(name);
    return c == r->second.end() ? 0.0 : c->second;
  }

 private:
  std::map<std::string, std::map<std::string, double>> m_counters;
};

bool Summary(const char* what, double ours, double reference) {
  if (ours <= 0.0 || reference <= 0.0) {
    std::printf("%s: not measured\n", what);
    return false;
  }
  const double ratio = ours / reference;
  std::printf("%s: median %.2f ms against %.2f ms, ratio %.2f (target %.1f: %s)\n", what, ours, reference, ratio,
              kTargetRatio, ratio <= kTargetRatio ? "met" : "MISSED");
  return ratio <= kTargetRatio;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  CRecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  const double reference = reporter.Counter("BM_PublishRound", "reference_ms");
  bool met = Summary("Publishing round of 10000 packages", reporter.Counter("BM_PublishRound", "ours_ms"), reference);
  Summary("  the same without its console lines", reporter.Counter("BM_PublishRound", "no_console_ms"), reference);
  met = Summary("Writing 10000 Redis keys", reporter.Counter("BM_RedisKeys", "ours_ms"),
                reporter.Counter("BM_RedisKeys", "reference_ms")) &&
        met;
  benchmark::Shutdown();
  return met ? 0 : 1;
}
