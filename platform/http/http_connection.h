#pragma once
// One kept-open HTTP connection to a host and port (the Linux form of the internet session and
// HTTP connection classes). Exchange sends one request on it and reads the whole reply; libcurl
// keeps the TCP connection open between exchanges. Failures come back as the three classes the
// callers tell apart. No lock: one thread uses a connection.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

enum class Failure {
  kNone,
  kTimeout,          // the service did not answer in time (12002)
  kInvalidResponse,  // malformed, empty or oversized reply (12152)
  kCannotConnect,    // refused or unreachable (12029)
  kOther,
};

// The error code of the Windows internet functions for a failure class (0 for none).
int FailureCode(Failure failure);

struct Reply {
  Failure failure = Failure::kNone;
  int status = 0;
  std::string body;  // the reply bytes
  bool oversized = false;  // the body passed Options::maxReplyBytes (failure kInvalidResponse)
  bool cancelled = false;  // Options::cancelled ended the exchange (failure kOther)
};

// Time-outs in milliseconds (0 leaves a bound off) and the other settings of a connection.
struct Options {
  uint32_t connectMs = 5000;       // bounds the connection set-up
  uint32_t connectRetries = 1;     // further attempts after a refused or unreachable connect
  uint32_t connectBackoffMs = 1000;
  uint32_t sendMs = 3000;          // bounds each wait in which the request does not move
  uint32_t receiveMs = 30000;      // bounds each wait in which no reply data moves
  uint32_t exchangeMs = 0;         // bounds the whole exchange, connection retries included
  std::string agent = "qorcore";
  bool useProxy = true;            // the proxy settings of the environment
  bool secure = false;             // https (the server's certificate checked) in place of http
  std::size_t maxReplyBytes = 64u << 20;  // a longer reply body is refused (Reply::oversized)
  // Asked about once a second (and between connection retries) while an exchange runs; true ends
  // the exchange at once (Reply::cancelled). Empty: never.
  std::function<bool()> cancelled;
};

// The path text with the characters a URL path cannot hold percent-encoded ("/" kept); empty when
// it cannot be a path.
std::string EncodePath(std::string_view path);

class Connection {
 public:
  Connection(std::string host, uint16_t port, Options options = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // False when the host and port form no address or the HTTP library cannot be set up.
  bool Valid() const { return m_handle != nullptr; }
  // Time-outs and retries take effect with the next exchange; agent, proxy and scheme stay as
  // the connection was made with.
  void SetOptions(const Options& options) { m_timeouts = options; }

  // One request: method, path (with its query, already encoded), header lines "Name: value" and
  // a body (sent with its length when not empty, or for POST and PUT).
  Reply Exchange(const std::string& method, const std::string& path, const std::vector<std::string>& headers,
                 const std::string& body);

  static constexpr std::size_t kMaxReplyBytes = 64u << 20;  // the default of Options::maxReplyBytes

 private:
  void* m_handle = nullptr;  // libcurl easy handle; it holds the kept-open connection
  std::string m_base;        // "http://host:port" or "https://host:port"
  Options m_timeouts;
};

}  // namespace platform::http
