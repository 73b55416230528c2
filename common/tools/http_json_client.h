#pragma once
// Posts JSON texts to the local web service over HTTP. A client serves one host, port and path and
// keeps its TCP connection open between posts (reconnecting when the server closed it). Every
// exchange is bounded: the connect time-out bounds the connection set-up, the receive time-out
// each wait in which no data moves, and the exchange time-out the whole post. The HTTP status is
// not examined: an error page comes back as the reply like any other body. No lock: one thread
// uses a client.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform::http {
class Connection;
}

class HttpJsonClient {
 public:
  // Stores host, port and path (the object path of every request, "/" added in front when
  // missing), sets both time-outs to 10000 ms and calls Connect.
  HttpJsonClient(const std::wstring& host, uint16_t port, const std::wstring& path);
  // The same with both time-outs given; secure asks for https (the server's certificate checked).
  HttpJsonClient(const std::wstring& host, uint16_t port, const std::wstring& path, bool secure, uint32_t timeoutMs);
  // The local web service of the installation settings (webhost, webport; 127.0.0.1:5000).
  explicit HttpJsonClient(const std::wstring& path);
  // Closes the connection.
  ~HttpJsonClient();
  HttpJsonClient(const HttpJsonClient&) = delete;
  HttpJsonClient& operator=(const HttpJsonClient&) = delete;

  // Prepares the connection when there is none; true when there is one. False when the host,
  // port or path cannot form an address, or the HTTP library cannot be set up. A host that does
  // not answer is found out by the first post.
  bool Connect();

  // One POST of body (UTF-8, sent as it is) to the path with headers ("Name: value" lines separated
  // by line ends, e.g. "Content-Type: application/json"). True when a whole reply came; reply is
  // then the reply body converted from UTF-8 (invalid sequences as U+FFFD). False on any failure
  // (no connection, refused, time-out, reply larger than kMaxReplyBytes), reply left as it was.
  bool PostJson(const std::string& body, const std::wstring& headers, std::wstring& reply);

  static constexpr uint32_t kDefaultTimeoutMs = 10000;
  static constexpr uint32_t kDefaultExchangeTimeoutMs = 60000;
  static constexpr std::size_t kMaxReplyBytes = 64u << 20;

  // Time-outs in milliseconds, taking effect with the next post (0 leaves a bound off).
  void SetConnectTimeoutMs(uint32_t ms) { m_connectTimeoutMs = ms; }
  void SetReceiveTimeoutMs(uint32_t ms) { m_receiveTimeoutMs = ms; }
  void SetExchangeTimeoutMs(uint32_t ms) { m_exchangeTimeoutMs = ms; }

  const std::wstring& Host() const { return m_host; }
  uint16_t Port() const { return m_port; }
  const std::wstring& Path() const { return m_path; }

 private:
  std::unique_ptr<platform::http::Connection> m_connection;  // holds the kept-open connection
  std::wstring m_host;
  uint16_t m_port = 0;
  std::wstring m_path;
  std::string m_target;  // the encoded path of every request
  bool m_secure = false;
  uint32_t m_connectTimeoutMs = kDefaultTimeoutMs;
  uint32_t m_receiveTimeoutMs = kDefaultTimeoutMs;
  uint32_t m_exchangeTimeoutMs = kDefaultExchangeTimeoutMs;
};
