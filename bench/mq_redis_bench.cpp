// One publishing round of 10,000 value packages (from taking the pending list to the last publish)
// and writing 10,000 Redis keys, each against a floor that sends the same bytes with rabbitmq-c or
// hiredis alone (the Redis floor pipelines its SETs, as set_values does), in turns in the same run.
// Prints the minimum and the median of each side's rounds and the ratio of the medians; the target
// is 1.5. Needs the broker and Redis of scripts/services.sh (account from the QOR_BROKER_* /
// QOR_REDIS_* variables or the defaults).
// The publisher sends value packages to rtdata_pv (fixed in the program), a queue shared with
// others: the round runs only while nobody consumes it and it holds nothing of anybody else's, and
// after each round it is emptied only when it holds exactly the round's packages. A queue that
// did not exist is declared for the run and deleted afterwards. The floor publishes into a queue of
// its own, and the Redis keys carry the prefix qor_bench: and are deleted at the end. Run it under
// the lock of the live tests: flock /tmp/qor-live.lock build/bench/mq_redis_bench
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/redis_bench_support.h"
#include "bench/bench_figures.h"
#include "bench/broker_bench_support.h"
#include "bench/floor_json.h"
#include "common/mq/redis_manager.h"
#include "dataengine/core/messaging/rabbitmq_publisher.h"
#include "platform/console/console.h"
#include "platform/text/text.h"

namespace {

constexpr int kPackages = 10'000;
constexpr double kTargetRatio = 1.5;
constexpr const char* kValuesQueue = "rtdata_pv";
constexpr const char* kFloorQueue = "qorbench_mq_pv";

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

BrokerSettings Broker() {
  const benchmq::Account a;
  BrokerSettings b;
  b.host = a.host;
  b.port = a.port;
  b.user = a.user;
  b.password = a.password;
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

double MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// A connection of the floor with its own queue (gone with the connection).
amqp_connection_state_t OpenFloor() {
  amqp_connection_state_t conn = benchmq::Open();
  if (conn && !benchmq::DeclareOwnQueue(conn, kFloorQueue)) {
    amqp_destroy_connection(conn);
    return nullptr;
  }
  return conn;
}

// The floor: the same messages built by hand and published by a bare rabbitmq-c loop. Each round
// gets a fresh connection, as the publisher's rounds below do; closing it drops its queue.
double FloorPublishRound(amqp_connection_state_t& conn) {
  const std::vector<std::string>& texts = ValueTexts();
  const amqp_basic_properties_t props = benchmq::TextMessageProperties();
  std::string body;
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& text : texts) {
    body.clear();
    floorjson::Begin(body);
    floorjson::Member(body, "realtime_data", text, true);
    floorjson::End(body);
    amqp_basic_publish(conn, 1, amqp_empty_bytes, amqp_cstring_bytes(kFloorQueue), 0, 0, &props,
                       amqp_bytes_t{body.size(), body.data()});
  }
  const double ms = MsSince(start);
  benchmq::Close(conn);
  conn = OpenFloor();
  return ms;
}

// One round of the publisher, with or without its console lines (sent to /dev/null); a negative
// time when rtdata_pv holds anything but the round's packages afterwards (left as it is then).
double PublisherRound(CRabbitMQPublisher& publisher, bool consoleLines) {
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
  // Closing waits until the broker has taken every message of the connection; the queue's count
  // follows a moment later.
  publisher.CloseConnection();
  benchmq::QueueState state;
  for (int look = 0; look < 100; ++look) {
    state = benchmq::Peek(kValuesQueue);
    if (state.consumers > 0 || state.messages >= static_cast<uint32_t>(kPackages)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (state.consumers > 0 || state.messages != static_cast<uint32_t>(kPackages)) {
    std::fprintf(stderr, "rtdata_pv: %u messages (the round sent %d), %u consumers\n", state.messages, kPackages,
                 state.consumers);
    return -1.0;
  }
  benchmq::Purge(kValuesQueue);
  publisher.Connect(false);
  return ms;
}

struct PublishFigures {
  std::vector<double> ours, quiet, floor;
};
PublishFigures g_publish;
struct RedisFigures {
  std::vector<double> ours, floor;
};
RedisFigures g_redis;

// Rounds of the three kinds alternate, so a load that comes and goes on the machine meets them alike.
void BM_PublishRound(benchmark::State& state) {
  const benchmq::QueueState before = benchmq::Peek(kValuesQueue);
  if (before.exists && (before.consumers > 0 || before.messages > 0)) {
    state.SkipWithError("rtdata_pv is in use (consumers or messages of others); the round is not run");
    return;
  }
  amqp_connection_state_t admin = benchmq::Open();
  if (admin && !before.exists) {
    // Declared as the program declares it, and deleted at the end.
    amqp_queue_declare(admin, 1, amqp_cstring_bytes(kValuesQueue), 0, 1, 0, 0, amqp_empty_table);
    amqp_get_rpc_reply(admin);
  }
  CRabbitMQPublisher publisher(Broker());
  amqp_connection_state_t floor = OpenFloor();
  if (!admin || !floor || !publisher.Connect(false)) {
    state.SkipWithError("broker not reachable");
    benchmq::Close(admin);
    benchmq::Close(floor);
    return;
  }
  int turn = 0;
  for (auto _ : state) {
    // Each arm takes each place in turn, so what a round leaves behind on the broker weighs alike.
    for (int k = 0; k < 3; ++k) {
      switch ((turn + k) % 3) {
        case 0: g_publish.floor.push_back(FloorPublishRound(floor)); break;
        case 1: g_publish.ours.push_back(PublisherRound(publisher, true)); break;
        default: g_publish.quiet.push_back(PublisherRound(publisher, false)); break;
      }
      if (!floor || (!g_publish.ours.empty() && g_publish.ours.back() < 0) ||
          (!g_publish.quiet.empty() && g_publish.quiet.back() < 0)) {
        break;
      }
    }
    ++turn;
    if (!floor) {
      state.SkipWithError("broker lost");
      break;
    }
    if ((!g_publish.ours.empty() && g_publish.ours.back() < 0) ||
        (!g_publish.quiet.empty() && g_publish.quiet.back() < 0)) {
      state.SkipWithError("rtdata_pv received messages of others during the run; left as it is");
      g_publish = {};
      break;
    }
  }
  publisher.CloseConnection();
  benchmq::Close(floor);
  if (!before.exists) {
    amqp_queue_delete(admin, 1, amqp_cstring_bytes(kValuesQueue), 0, 0);
    amqp_get_rpc_reply(admin);
  }
  benchmq::Close(admin);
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
  redisSetTimeout(c, timeval{5, 0});
  if (!password.empty()) freeReplyObject(redisCommand(c, "AUTH %s", password.c_str()));
  const std::vector<std::string> keys = RedisKeys();
  const std::vector<std::string> values = RedisValues();
  platform::console::SetEnabled(false);
  int turn = 0;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      const auto start = std::chrono::steady_clock::now();
      if ((turn + k) % 2 == 0) {
        if (!benchredis::PipelinedSets(c, keys, values)) state.SkipWithError("floor failed");
        g_redis.floor.push_back(MsSince(start));
      } else {
        if (!redis.set_values(keys, values)) state.SkipWithError("set_values failed");
        g_redis.ours.push_back(MsSince(start));
      }
    }
    ++turn;
  }
  platform::console::SetEnabled(true);
  for (const std::string& k : keys) redisAppendCommand(c, "DEL %b", k.data(), k.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    void* reply = nullptr;
    if (redisGetReply(c, &reply) != REDIS_OK) break;
    freeReplyObject(reply);
  }
  redisFree(c);
}

BENCHMARK(BM_PublishRound)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedisKeys)->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\n");
  using benchreport::Compare;
  bool met = benchreport::PrintRatio("Publishing round of 10000 packages", Compare(g_publish.ours, g_publish.floor),
                                     kTargetRatio);
  benchreport::PrintRatio("  the same without its console lines", Compare(g_publish.quiet, g_publish.floor), 0.0);
  met = benchreport::PrintRatio("Writing 10000 Redis keys", Compare(g_redis.ours, g_redis.floor), kTargetRatio) && met;
  benchmark::Shutdown();
  return met ? 0 : 1;
}
