#pragma once
// A small HTTP/1.1 server for client tests: listens on a free port of 127.0.0.1, serves each
// connection on a thread of its own (several requests per connection, as clients keep it open),
// answers with a canned reply or one chosen per request, and records every request. Requests
// must carry their body with Content-Length (or none). Every wait has a deadline.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testpeer {

struct HttpStubRequest {
  std::string method;
  std::string target;   // as sent, e.g. "/tool/evalStringExpression"
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int connection = 0;   // number of the connection it came on, from 1 in accept order

  // Value of the first header of that name (compared without case); empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct HttpStubReply {
  int status = 200;
  std::string reason = "OK";
  std::string contentType = "application/json";  // empty: no Content-Type header
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // further headers
  bool chunked = false;     // chunked transfer coding in place of Content-Length
  std::size_t pieceBytes = 0;  // > 0: the body leaves in sends of at most this many bytes
  int pieceGapMs = 0;          // > 0: a pause this long before each piece after the first (a trickle)
  bool close = false;       // close the connection after the reply
  bool noReply = false;     // answer nothing and keep the connection open (time-out tests)
  std::string raw;          // not empty: these bytes as they stand in place of a reply, then close
};

class HttpStub {
 public:
  using Handler = std::function<HttpStubReply(const HttpStubRequest&)>;

  // Starts listening; Listening() tells whether that worked.
  HttpStub();
  // Stop().
  ~HttpStub();
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  bool Listening() const { return m_listener >= 0; }
  uint16_t Port() const { return m_port; }

  // The reply to every later request (default: 200 with the body "{}").
  void SetReply(HttpStubReply reply);
  // Chooses the reply per request (called on the connection's thread); replaces SetReply.
  void SetHandler(Handler handler);

  std::vector<HttpStubRequest> Requests() const;
  // Waits until count requests have come; false after timeoutMs.
  bool WaitForRequests(std::size_t count, int timeoutMs = 5000);
  int ConnectionCount() const;

  // Stops listening, closes every connection and waits for the threads. The port then refuses.
  void Stop();

 private:
  void AcceptLoop();
  void Serve(int fd, int number);
  HttpStubReply ReplyFor(const HttpStubRequest& request);

  int m_listener = -1;
  uint16_t m_port = 0;
  int m_wake[2] = {-1, -1};  // a byte in this pipe wakes every thread for Stop

  mutable std::mutex m_lock;
  std::condition_variable m_requestCame;
  std::vector<HttpStubRequest> m_requests;
  HttpStubReply m_reply;
  Handler m_handler;
  int m_connections = 0;
  std::vector<int> m_open;  // descriptors of open connections
  std::vector<std::thread> m_threads;
  std::thread m_acceptThread;
  bool m_stopped = false;
};

}  // namespace testpeer
