#pragma once
// Peers and clients for tests of the broker and Redis links: child processes stopped by PID, a TCP
// peer that accepts and then stays silent or hangs up, and an independent AMQP client on rabbitmq-c.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/mq/rabbitmq_link.h"

struct amqp_connection_state_t_;

namespace mqtest {

// A TCP port of 127.0.0.1 that nothing listens on right now.
int FreeTcpPort();

// The broker account of the running test servers.
BrokerSettings TestBroker();

// A program started with exec (no shell), its standard output and error read through a pipe.
class CChildProcess {
 public:
  CChildProcess() = default;
  ~CChildProcess() { Stop(); }
  CChildProcess(const CChildProcess&) = delete;
  CChildProcess& operator=(const CChildProcess&) = delete;

  bool Start(const std::vector<std::string>& argv);
  // Reads output until a line holding text has appeared; false on time-out or when the output ends.
  bool WaitForOutput(std::string_view text, int timeoutMs);
  // Waits up to timeoutMs for the process to end; its wait status in status.
  bool WaitExit(int timeoutMs, int* status = nullptr);
  // SIGTERM, then SIGKILL when it has not ended within timeoutMs; reaps it.
  void Stop(int timeoutMs = 5000);
  pid_t Pid() const { return m_pid; }
  const std::string& Output() const { return m_output; }

 private:
  pid_t m_pid = -1;
  int m_pidfd = -1;
  int m_out = -1;
  std::string m_output;
  size_t m_scanned = 0;
};

// Runs a program to its end; its exit code, or -1 when it could not run or ran past timeoutMs
// (then it is killed).
int RunProgram(const std::vector<std::string>& argv, int timeoutMs, std::string* output = nullptr);

// A peer on a free port of 127.0.0.1: silent keeps every accepted connection open and never
// reads or writes; hangUp closes each connection as soon as it is accepted; slowReader keeps them
// open with a small receive buffer, reads one byte of each every 10 ms and never answers.
class CTestTcpServer {
 public:
  enum class Mode { silent, hangUp, slowReader };
  explicit CTestTcpServer(Mode mode);
  ~CTestTcpServer();
  CTestTcpServer(const CTestTcpServer&) = delete;
  CTestTcpServer& operator=(const CTestTcpServer&) = delete;

  int Port() const { return m_port; }
  int Accepted() const { return m_accepted.load(); }

 private:
  void Run();

  Mode m_mode;
  int m_listen = -1;
  int m_wake[2] = {-1, -1};
  int m_port = 0;
  std::atomic<int> m_accepted{0};
  std::vector<int> m_open;
  std::thread m_thread;
};

// An AMQP client of its own for checks, on rabbitmq-c with the test broker account.
class CAmqpTestClient {
 public:
  struct Received {
    std::string body;
    std::string routingKey;
    std::string contentType;
    std::string expiration;
    int deliveryMode = -1;
    uint32_t flags = 0;  // property flags as sent
  };

  CAmqpTestClient();
  ~CAmqpTestClient();
  CAmqpTestClient(const CAmqpTestClient&) = delete;
  CAmqpTestClient& operator=(const CAmqpTestClient&) = delete;

  bool Connected() const { return m_conn != nullptr; }
  bool Declare(const std::string& queue, bool durable = true);  // durable, as the engine declares them
  bool Delete(const std::string& queue);
  bool Purge(const std::string& queue);
  // Message and consumer counts of an existing queue (passive declaration); false when missing.
  bool Counts(const std::string& queue, uint32_t& messages, uint32_t& consumers);
  bool Publish(const std::string& queue, const std::string& body);
  // Starts consuming queue with automatic acknowledgement.
  bool Consume(const std::string& queue);
  // The next delivery within timeoutMs.
  bool Receive(Received& out, int timeoutMs);
  // One message taken with basic.get (acknowledged at once); false when the queue is empty.
  bool Get(const std::string& queue, Received& out);

 private:
  amqp_connection_state_t_* m_conn = nullptr;
  int m_channel = 1;
};

// Runs rabbitmqctl stop_app on request and makes sure start_app runs before it goes, also when
// a test fails half-way.
class CBrokerAppGuard {
 public:
  CBrokerAppGuard() = default;
  ~CBrokerAppGuard();
  bool StopApp();
  bool StartApp();

 private:
  bool m_stopped = false;
};

}  // namespace mqtest
