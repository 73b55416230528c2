/*
 * Answers HTTP/1.1 requests on a loopback port with prepared replies and keeps a record of what
 * was asked. One thread accepts connections and gives each a thread of its own, which loops over
 * reading a head, reading its body, choosing a reply, recording the request and sending. One mutex
 * guards the reply, the handler, the records and the thread list; it is not held while a handler
 * runs or a connection is read or written. Stopping relies on a pipe that each poll watches beside
 * its socket or pause, and joins the accept thread before the connection threads.
 */
#include "tests/support/http_stub.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace testpeer {

namespace {

constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr int kBacklog = 16;

bool SameNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string Trim(std::string_view text) {
  const std::size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return std::string();
  const std::size_t end = text.find_last_not_of(" \t");
  return std::string(text.substr(begin, end - begin + 1));
}

// One send may take only part of the bytes, so the view shrinks until nothing is left.
// MSG_NOSIGNAL makes a peer that has gone an error return; otherwise SIGPIPE would by default end
// the whole test process.
bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Reads more bytes into buffer; false when the peer closed, on error, or when the stub stops.
bool ReadMore(int fd, int wakeFd, std::string& buffer) {
  for (;;) {
    pollfd entries[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const int ready = ::poll(entries, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    // The wake pipe is tested before the socket is read, so a stop wins even when data is waiting.
    if (ready <= 0 || entries[1].revents != 0) return false;
    char chunk[4096];
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(got));
    return true;
  }
}

// The head comes without its closing blank line, so the last header has no line end and npos ends
// the loop. For "GET /a HTTP/1.1" the spaces are at 3 and 6, and the target is the 2 characters
// from 4, "/a".
bool ParseHead(std::string_view head, HttpStubRequest& request) {
  std::size_t lineEnd = head.find("\r\n");
  const std::string_view first = head.substr(0, lineEnd);
  const std::size_t space1 = first.find(' ');
  const std::size_t space2 = first.find(' ', space1 == std::string_view::npos ? 0 : space1 + 1);
  if (space1 == std::string_view::npos || space2 == std::string_view::npos) return false;
  request.method = std::string(first.substr(0, space1));
  request.target = std::string(first.substr(space1 + 1, space2 - space1 - 1));
  request.version = std::string(first.substr(space2 + 1));
  while (lineEnd != std::string_view::npos) {
    const std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string_view line = head.substr(start, lineEnd == std::string_view::npos ? head.npos : lineEnd - start);
    if (line.empty()) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    request.headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
  return true;
}

std::string BuildReply(const HttpStubReply& reply) {
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
  if (!reply.contentType.empty()) out += "Content-Type: " + reply.contentType + "\r\n";
  if (reply.chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else {
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  }
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  if (reply.close) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

// The size goes out in hexadecimal: 26 bytes become "1a", a line end, the bytes and a line end. An
// empty piece would read as the end of the body, so callers must not pass one.
std::string ChunkOf(std::string_view piece) {
  char size[32];
  const int length = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  return std::string(size, static_cast<std::size_t>(length)) + std::string(piece) + "\r\n";
}

}  // namespace

std::string HttpStubRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (SameNoCase(key, name)) return value;
  }
  return std::string();
}

bool HttpStubRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& entry) { return SameNoCase(entry.first, name); });
}

HttpStub::HttpStub() {
  m_reply.body = "{}";
  // A return from here on leaves m_listener at -1, which is how Listening() reports the failure.
  if (::pipe2(m_wake, O_CLOEXEC) != 0) return;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = 0;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof local;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || ::listen(fd, kBacklog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
    ::close(fd);
    return;
  }
  m_port = ntohs(local.sin_port);
  // Set before the thread starts, because AcceptLoop reads it without the lock.
  m_listener = fd;
  m_acceptThread = std::thread(&HttpStub::AcceptLoop, this);
}

HttpStub::~HttpStub() {
  Stop();
  for (int& fd : m_wake) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void HttpStub::SetReply(HttpStubReply reply) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_reply = std::move(reply);
  // ReplyFor prefers a handler, so an old one would hide the new reply.
  m_handler = nullptr;
}

void HttpStub::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_handler = std::move(handler);
}

std::vector<HttpStubRequest> HttpStub::Requests() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_requests;
}

bool HttpStub::WaitForRequests(std::size_t count, int timeoutMs) {
  std::unique_lock<std::mutex> guard(m_lock);
  // The count is the total since construction, so requests that came before this call satisfy it
  // too.
  return m_requestCame.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                                [&] { return m_requests.size() >= count; });
}

int HttpStub::ConnectionCount() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_connections;
}

void HttpStub::Stop() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_stopped) return;
    m_stopped = true;
  }
  if (m_wake[1] >= 0) {
    // Never drained: every poll on the read end sees it from now on.
    const char byte = 0;
    while (::write(m_wake[1], &byte, 1) < 0 && errno == EINTR) {
    }
  }
  // Once this thread has ended nothing adds to m_threads, so the swap below gets every connection
  // thread.
  if (m_acceptThread.joinable()) m_acceptThread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    threads.swap(m_threads);
  }
  // Joined without the lock, since a Serve thread may still need it to record its request.
  for (std::thread& thread : threads) thread.join();
  if (m_listener >= 0) ::close(m_listener);
  m_listener = -1;
}

void HttpStub::AcceptLoop() {
  for (;;) {
    pollfd entries[2] = {{m_listener, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    const int ready = ::poll(entries, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || entries[1].revents != 0) return;
    const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> guard(m_lock);
    // A connection accepted while Stop begins is closed here and gets no thread.
    if (m_stopped) {
      ::close(fd);
      return;
    }
    const int number = ++m_connections;
    m_threads.emplace_back(&HttpStub::Serve, this, fd, number);
  }
}

HttpStubReply HttpStub::ReplyFor(const HttpStubRequest& request) {
  Handler handler;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_handler) return m_reply;
    // The copy lets the handler run unlocked, so it may call back into the stub. Handlers can run
    // on several connection threads at once and must guard their own shared state.
    handler = m_handler;
  }
  return handler(request);
}

// This thread owns fd and closes it on every way out. Bytes read past one request stay in buffer
// and begin the next.
void HttpStub::Serve(int fd, int number) {
  std::string buffer;
  for (;;) {
    std::size_t headEnd;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
      // The size is tested before reading, so a head can pass the limit by one read of up to 4096
      // bytes.
      if (buffer.size() > kMaxHeaderBytes || !ReadMore(fd, m_wake[0], buffer)) {
        ::close(fd);
        return;
      }
    }
    HttpStubRequest request;
    request.connection = number;
    if (!ParseHead(std::string_view(buffer).substr(0, headEnd), request)) break;
    // Without the header the text is empty and converts to 0, so the body is empty.
    const std::size_t bodyLength =
        static_cast<std::size_t>(std::strtoull(request.Header("Content-Length").c_str(), nullptr, 10));
    const std::size_t bodyStart = headEnd + 4;
    while (buffer.size() < bodyStart + bodyLength) {
      if (!ReadMore(fd, m_wake[0], buffer)) {
        ::close(fd);
        return;
      }
    }
    request.body = buffer.substr(bodyStart, bodyLength);
    // With a head of 35 bytes and a body of 2, the body starts at 39 and 41 bytes go.
    buffer.erase(0, bodyStart + bodyLength);
    const HttpStubReply reply = ReplyFor(request);
    {
      std::lock_guard<std::mutex> guard(m_lock);
      // Recorded after the handler ran but before the reply is sent, so a test woken by
      // WaitForRequests can't assume that the client has its answer.
      m_requests.push_back(request);
    }
    m_requestCame.notify_all();

    if (reply.noReply) {
      // Later bytes are read and dropped until the client closes or the stub stops; they are not
      // recorded as requests.
      std::string ignored;
      while (ReadMore(fd, m_wake[0], ignored)) ignored.clear();
      break;
    }
    if (!reply.raw.empty()) {
      SendAll(fd, reply.raw);
      break;
    }
    if (!SendAll(fd, BuildReply(reply))) break;
    // A 10-byte body with pieceBytes 4 leaves as 4, 4 and 2 bytes.
    const std::size_t piece = reply.pieceBytes > 0 ? reply.pieceBytes : std::max<std::size_t>(reply.body.size(), 1);
    bool sent = true;
    for (std::size_t at = 0; sent && at < reply.body.size(); at += piece) {
      // The pause ends early when the stub stops.
      if (at > 0 && reply.pieceGapMs > 0) {
        pollfd wake{m_wake[0], POLLIN, 0};
        // Zero means that the whole pause passed; anything else ends the reply.
        if (::poll(&wake, 1, reply.pieceGapMs) != 0) {
          sent = false;
          break;
        }
      }
      const std::string_view part = std::string_view(reply.body).substr(at, piece);
      sent = SendAll(fd, reply.chunked ? ChunkOf(part) : std::string(part));
    }
    // The closing chunk is also sent for an empty body, but not after a failed send.
    if (sent && reply.chunked) sent = SendAll(fd, "0\r\n\r\n");
    if (!sent || reply.close) break;
  }
  ::close(fd);
}

}  // namespace testpeer
