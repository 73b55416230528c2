// One publishing round of 10,000 value packages (from taking the pending list to the last publish)
// and writing 10,000 Redis keys, each against a floor that sends the same bytes with rabbitmq-c or
// hiredis alone (the Redis floor pipelines its SETs, as set_values does), in turns in the same run.
// Prints the minimum and the median of each side's rounds and the ratio of the medians; the target
// is 1.5. Needs the broker and Redis of scripts/services.sh (account from the QOR_BROKER_* /
// QOR_REDIS_* variables or the defaults).
// The publisher sends value packages to rtdata_pv (its name is fixed in the program), a queue
// shared with others: so that none reaches it, the publisher talks to the broker through a relay on
// loopback that renames the routing key of each of its publishes to a queue of the benchmark's own
// (a name of the same length, so no frame changes size). The relay's hop is paid by the publisher
// only, never by the floor. That queue belongs to the benchmark's connection (gone with it) and is
// emptied after each round once it holds exactly the round's packages; the floor publishes into a
// queue of its own too, and the Redis keys carry the prefix qor_bench: and are deleted at the end.
// Nothing shared with others (rtdata_pv, other queues, keys) is touched.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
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
// The benchmark's own queue that the relay sends the publisher's value packages to: as long a name
// as rtdata_pv.
constexpr char kOwnValuesQueue[] = "qbench_pv";
static_assert(sizeof(kOwnValuesQueue) == sizeof("rtdata_pv"));
constexpr const char* kFloorQueue = "qorbench_mq_pv";

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// The publisher's broker: the relay on loopback, with the broker's account.
BrokerSettings Broker(int relayPort) {
  const benchmq::Account a;
  BrokerSettings b;
  b.host = "127.0.0.1";
  b.port = relayPort;
  b.user = a.user;
  b.password = a.password;
  return b;
}

// A relay on loopback between the publisher and the broker. Each connection it accepts gets one
// to the broker; the bytes from the broker pass as they are, those to it frame by frame (after
// the 8-byte protocol header), and a basic.publish whose routing key is rtdata_pv leaves with
// kOwnValuesQueue in its place. Every wait has a deadline; Stop ends every connection.
class CRenamingRelay {
 public:
  bool Start() {
    m_listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(m_listener, 8) != 0 || getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return false;
    }
    m_port = ntohs(address.sin_port);
    m_acceptor = std::thread([this] { Accept(); });
    return true;
  }
  ~CRenamingRelay() { Stop(); }
  void Stop() {
    m_stop.store(true);
    if (m_acceptor.joinable()) m_acceptor.join();
    std::vector<std::thread> connections;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      connections.swap(m_connections);
    }
    for (std::thread& t : connections) t.join();
    if (m_listener >= 0) close(m_listener);
    m_listener = -1;
  }
  int Port() const { return m_port; }

 private:
  static constexpr int kPollMs = 100;

  void Accept() {
    while (!m_stop.load()) {
      pollfd p{m_listener, POLLIN, 0};
      if (poll(&p, 1, kPollMs) <= 0) continue;
      const int client = accept(m_listener, nullptr, nullptr);
      if (client < 0) continue;
      std::lock_guard<std::mutex> guard(m_lock);
      m_connections.emplace_back([this, client] { Serve(client); });
    }
  }

  static int ConnectBroker() {
    const benchmq::Account a;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(a.port));
    const timeval deadline{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &deadline, sizeof(deadline));
    if (fd < 0 || inet_pton(AF_INET, a.host.c_str(), &address.sin_addr) != 1 ||
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      if (fd >= 0) close(fd);
      return -1;
    }
    return fd;
  }

  static bool SendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
      const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      data += sent;
      size -= static_cast<size_t>(sent);
    }
    return true;
  }

  // Renames the routing key of the basic.publish frames complete in buffer[from, end); returns
  // where the first incomplete frame starts.
  static size_t RenameFrames(std::string& buffer, size_t from) {
    constexpr size_t kHeader = 7;
    while (buffer.size() - from >= kHeader) {
      const auto* b = reinterpret_cast<const unsigned char*>(buffer.data() + from);
      const size_t size = (size_t{b[3]} << 24) | (size_t{b[4]} << 16) | (size_t{b[5]} << 8) | b[6];
      if (buffer.size() - from < kHeader + size + 1) break;
      const unsigned char* payload = b + kHeader;
      // A method frame of basic.publish (class 60, method 40): reserved short, exchange, routing key.
      if (b[0] == 1 && size >= 7 && payload[0] == 0 && payload[1] == 60 && payload[2] == 0 && payload[3] == 40) {
        const size_t exchange = payload[6];
        const size_t keyAt = 7 + exchange;
        const size_t keyLength = sizeof(kOwnValuesQueue) - 1;
        if (keyAt + 1 + keyLength <= size && payload[keyAt] == keyLength &&
            std::memcmp(payload + keyAt + 1, kValuesQueue, keyLength) == 0) {
          std::memcpy(buffer.data() + from + kHeader + keyAt + 1, kOwnValuesQueue, keyLength);
        }
      }
      from += kHeader + size + 1;
    }
    return from;
  }

  void Serve(int client) {
    const int broker = ConnectBroker();
    const timeval deadline{5, 0};
    setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &deadline, sizeof(deadline));
    std::string upstream;  // bytes from the publisher not yet sent on (an incomplete frame)
    size_t headerLeft = 8;  // the protocol header comes before the first frame
    char chunk[65536];
    bool open = broker >= 0;
    while (open && !m_stop.load()) {
      pollfd fds[2] = {{client, POLLIN, 0}, {broker, POLLIN, 0}};
      if (poll(fds, 2, kPollMs) <= 0) continue;
      if (fds[1].revents != 0) {
        const ssize_t got = recv(broker, chunk, sizeof(chunk), 0);
        open = got > 0 && SendAll(client, chunk, static_cast<size_t>(got));
      }
      if (open && fds[0].revents != 0) {
        const ssize_t got = recv(client, chunk, sizeof(chunk), 0);
        if (got <= 0) break;
        upstream.append(chunk, static_cast<size_t>(got));
        size_t start = 0;
        if (headerLeft > 0) start = std::min(headerLeft, upstream.size());
        headerLeft -= start;
        const size_t complete = headerLeft > 0 ? start : RenameFrames(upstream, start);
        open = SendAll(broker, upstream.data(), complete);
        upstream.erase(0, complete);
      }
    }
    if (broker >= 0) close(broker);
    close(client);
  }

  int m_listener = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_acceptor;
  std::mutex m_lock;
  std::vector<std::thread> m_connections;
};

// The messages in a queue the connection declared, by a passive declaration on that connection;
// -1 when the look failed.
int64_t MessagesIn(amqp_connection_state_t conn, const char* name) {
  amqp_queue_declare_ok_t* ok = amqp_queue_declare(conn, 1, amqp_cstring_bytes(name), 1, 0, 0, 0, amqp_empty_table);
  if (!ok || amqp_get_rpc_reply(conn).reply_type != AMQP_RESPONSE_NORMAL) return -1;
  return ok->message_count;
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

using benchreport::MsSince;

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
// time when the benchmark's queue (owned by admin) does not hold exactly the round's packages
// afterwards.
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
  // Closing waits until the broker has taken every message of the connection; the queue's count
  // follows a moment later.
  publisher.CloseConnection();
  int64_t messages = 0;
  for (int look = 0; look < 100; ++look) {
    messages = MessagesIn(admin, kOwnValuesQueue);
    if (messages < 0 || messages >= kPackages) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (messages != kPackages) {
    std::fprintf(stderr, "%s: %lld messages (the round sent %d)\n", kOwnValuesQueue, static_cast<long long>(messages),
                 kPackages);
    return -1.0;
  }
  amqp_queue_purge(admin, 1, amqp_cstring_bytes(kOwnValuesQueue));
  amqp_get_rpc_reply(admin);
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
  CRenamingRelay relay;
  amqp_connection_state_t admin = benchmq::Open();
  // The benchmark's queue for the publisher's packages: this connection's, gone with it.
  if (!relay.Start() || !admin || !benchmq::DeclareOwnQueue(admin, kOwnValuesQueue)) {
    state.SkipWithError("broker not reachable");
    benchmq::Close(admin);
    return;
  }
  CRabbitMQPublisher publisher(Broker(relay.Port()));
  amqp_connection_state_t floor = OpenFloor();
  if (!floor || !publisher.Connect(false)) {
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
        case 1: g_publish.ours.push_back(PublisherRound(publisher, admin, true)); break;
        default: g_publish.quiet.push_back(PublisherRound(publisher, admin, false)); break;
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
      state.SkipWithError("the publisher's round did not reach the benchmark's queue whole");
      g_publish = {};
      break;
    }
  }
  publisher.CloseConnection();
  benchmq::Close(floor);
  benchmq::Close(admin);
  relay.Stop();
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
