/*
 * Sends one HTTP request at a time through a libcurl easy handle that lives as long as the
 * Connection, so its TCP connection can be used again. The constructor builds the base URL and
 * sets the handle up; Exchange then runs a loop of attempts, each with its own Transfer. While
 * libcurl works, it calls AppendReply and WatchActivity on the same thread, and these record in
 * the Transfer why they ended it. Classify turns that record and libcurl's result into a Failure,
 * which decides whether the loop tries again. The handle's pointers into the call are cleared
 * before Exchange returns.
 */
#include "platform/http/http_connection.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

namespace platform::http {
namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string BaseUrl(const std::string& host, uint16_t port, bool secure) {
  if (host.empty() || port == 0) return {};
  std::string hostPart = host;
  if (hostPart.find(':') != std::string::npos && hostPart.front() != '[') hostPart = "[" + hostPart + "]";
  CURLU* url = curl_url();
  if (!url) return {};
  std::string result;
  char* text = nullptr;
  if (curl_url_set(url, CURLUPART_SCHEME, secure ? "https" : "http", 0) == CURLUE_OK &&
      curl_url_set(url, CURLUPART_HOST, hostPart.c_str(), 0) == CURLUE_OK &&
      curl_url_set(url, CURLUPART_PORT, std::to_string(port).c_str(), 0) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_URL, &text, 0) == CURLUE_OK && text) {
    result = text;
  }
  curl_free(text);
  curl_url_cleanup(url);
  while (!result.empty() && result.back() == '/') result.pop_back();
  return result;
}

// The state of one attempt, shared with the two callbacks through a pointer. Exchange makes a new
// one each time, so no body bytes or flags carry over from a failed attempt.
struct Transfer {
  std::string body;
  std::size_t maxBody = 0;
  const std::function<bool()>* cancelled = nullptr;
  bool overflow = false;
  bool stopped = false;
  int64_t receiveMs = 0;
  int64_t sendMs = 0;
  int64_t connectMs = 0;
  bool moved = false;
  int64_t lastActivityMs = 0;
  curl_off_t lastDown = 0;
  curl_off_t lastUp = 0;
  bool stalled = false;
};

size_t AppendReply(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  // The first test keeps the subtraction from wrapping below zero. With maxBody 100 and 90 bytes
  // stored, 10 more are taken and 20 are refused.
  if (transfer->body.size() > transfer->maxBody || length > transfer->maxBody - transfer->body.size()) {
    transfer->overflow = true;
    return 0;  // ends the transfer with a write error
  }
  transfer->body.append(data, length);
  return length;
}

// libcurl calls this about once a second even when nothing moves, which is how silence is noticed;
// a result other than 0 ends the transfer.
int WatchActivity(void* user, curl_off_t, curl_off_t downNow, curl_off_t upTotal, curl_off_t upNow) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->cancelled && *transfer->cancelled && (*transfer->cancelled)()) {
    transfer->stopped = true;
    return 1;
  }
  const int64_t now = NowMs();
  if (downNow != transfer->lastDown || upNow != transfer->lastUp) {
    transfer->lastDown = downNow;
    transfer->lastUp = upNow;
    transfer->lastActivityMs = now;
    transfer->moved = true;
    return 0;
  }
  // While the request body goes out the send bound holds, then the receive bound; before anything
  // moved, the connection set-up counts as well.
  const bool sending = upTotal > 0 && upNow < upTotal;
  // With connectMs 5000 and receiveMs 30000, a request without a body may be silent for 35000 ms
  // before the counters first move and for 30000 ms afterwards. A bound of 0 switches the check
  // off, connectMs included.
  const int64_t bound = sending ? transfer->sendMs : transfer->receiveMs;
  const int64_t limit = bound + (transfer->moved ? 0 : transfer->connectMs);
  if (bound > 0 && now - transfer->lastActivityMs > limit) {
    transfer->stalled = true;
    return 1;
  }
  return 0;
}

// The flags come first because an end forced by a callback comes back from libcurl as a write or
// callback error, which the switch would turn into kOther.
Failure Classify(CURLcode code, const Transfer& transfer) {
  if (transfer.stopped) return Failure::kOther;
  if (transfer.overflow) return Failure::kInvalidResponse;
  if (transfer.stalled) return Failure::kTimeout;
  switch (code) {
    case CURLE_OK:
      return Failure::kNone;
    case CURLE_OPERATION_TIMEDOUT:
      return Failure::kTimeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
      return Failure::kCannotConnect;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
      return Failure::kInvalidResponse;
    default:
      return Failure::kOther;
  }
}

}  // namespace

std::string EncodePath(std::string_view path) {
  InitCurlOnce();
  std::string text(path);
  if (text.empty() || text.front() != '/') text.insert(text.begin(), '/');
  CURLU* url = curl_url();
  if (!url) return {};
  std::string result;
  char* encoded = nullptr;
  // Scheme and host only complete the URL; the path alone is read back, so "a b" comes out as
  // "/a%20b".
  if (curl_url_set(url, CURLUPART_SCHEME, "http", 0) == CURLUE_OK &&
      curl_url_set(url, CURLUPART_HOST, "localhost", 0) == CURLUE_OK &&
      curl_url_set(url, CURLUPART_PATH, text.c_str(), CURLU_URLENCODE) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_PATH, &encoded, 0) == CURLUE_OK && encoded) {
    result = encoded;
  }
  curl_free(encoded);
  curl_url_cleanup(url);
  return result;
}

int FailureCode(Failure failure) {
  switch (failure) {
    case Failure::kNone:
      return 0;
    case Failure::kTimeout:
      return 12002;
    case Failure::kInvalidResponse:
      return 12152;
    case Failure::kCannotConnect:
      return 12029;
    default:
      return 12004;  // internal error
  }
}

Connection::Connection(std::string host, uint16_t port, Options timeouts) : m_timeouts(timeouts) {
  InitCurlOnce();
  m_base = BaseUrl(host, port, m_timeouts.secure);
  if (m_base.empty()) return;
  CURL* curl = curl_easy_init();
  if (!curl) return;
  // NOSIGNAL keeps libcurl from using signals for time-outs, which would disturb other threads. An
  // empty proxy string also overrides the proxy variables of the environment.
  if (curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) != CURLE_OK ||
      curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, m_timeouts.secure ? "https" : "http") != CURLE_OK ||
      curl_easy_setopt(curl, CURLOPT_USERAGENT, m_timeouts.agent.c_str()) != CURLE_OK ||
      (!m_timeouts.useProxy && curl_easy_setopt(curl, CURLOPT_PROXY, "") != CURLE_OK)) {
    curl_easy_cleanup(curl);
    return;
  }
  // Set last, so Valid is true only when the options above were accepted.
  m_handle = curl;
}

Connection::~Connection() {
  if (m_handle) curl_easy_cleanup(static_cast<CURL*>(m_handle));
}

// An HTTP error such as 404 is no failure here: it comes back as kNone with its status and body.
// With another Failure, status stays 0 and body stays empty.
Reply Connection::Exchange(const std::string& method, const std::string& path, const std::vector<std::string>& headers,
                           const std::string& body) {
  Reply reply;
  if (!m_handle) {
    reply.failure = Failure::kCannotConnect;
    return reply;
  }
  CURL* curl = static_cast<CURL*>(m_handle);
  curl_slist* list = nullptr;
  bool ok = true;
  for (const std::string& line : headers) {
    // A header line holds no line break: it could not add another header.
    if (line.find_first_of("\r\n") != std::string::npos) continue;
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (!grown) ok = false;
    else list = grown;
  }
  // "Expect:" without a value removes that header, so libcurl does not wait for the server's
  // consent before it sends a large body.
  if (curl_slist* grown = curl_slist_append(list, "Expect:")) list = grown;
  else ok = false;

  const std::string url = m_base + (path.empty() || path.front() != '/' ? "/" : "") + path;
  const bool withBody = !body.empty() || method == "POST" || method == "PUT";
  const std::function<bool()>& cancelled = m_timeouts.cancelled;
  auto stopAsked = [&] { return cancelled && cancelled(); };
  // One deadline for the whole exchange: every attempt gets what is left of it.
  const int64_t deadline = m_timeouts.exchangeMs > 0 ? NowMs() + m_timeouts.exchangeMs : 0;
  for (uint32_t attempt = 0; ok; ++attempt) {
    if (stopAsked()) {
      reply.failure = Failure::kOther;
      reply.cancelled = true;
      break;
    }
    long leftMs = 0;
    if (deadline > 0) {
      leftMs = static_cast<long>(deadline - NowMs());
      // libcurl reads a time-out of 0 as no limit, so a used-up deadline has to end here. With
      // exchangeMs 8000, an attempt of 5000 ms and a pause of 1000 ms leave 2000 ms for the next.
      if (leftMs <= 0) {
        reply.failure = Failure::kTimeout;
        break;
      }
    }
    Transfer transfer;
    transfer.maxBody = m_timeouts.maxReplyBytes;
    transfer.cancelled = &cancelled;
    transfer.receiveMs = m_timeouts.receiveMs;
    transfer.sendMs = m_timeouts.sendMs;
    transfer.connectMs = m_timeouts.connectMs;
    transfer.lastActivityMs = NowMs();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_NOBODY, method == "HEAD" ? 1L : 0L);
    if (withBody) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    } else {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendReply);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, WatchActivity);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_timeouts.connectMs));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, leftMs);
    const CURLcode code = curl_easy_perform(curl);
    reply.failure = Classify(code, transfer);
    reply.oversized = transfer.overflow;
    reply.cancelled = transfer.stopped;
    if (reply.failure == Failure::kNone) {
      long status = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      reply.status = static_cast<int>(status);
      reply.body = std::move(transfer.body);
    }
    // Only a failed connect is repeated, as the request has not gone out then and cannot be
    // carried out twice. attempt starts at 0, so connectRetries 1 allows two attempts.
    if (reply.failure != Failure::kCannotConnect || attempt >= m_timeouts.connectRetries) break;
    // The pause before the next attempt ends early on a stop.
    const int64_t resume = NowMs() + m_timeouts.connectBackoffMs;
    // Slices of at most 50 ms let a stop be noticed soon; the check at the top of the loop then
    // reports it as cancelled.
    while (NowMs() < resume && !stopAsked()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(50, resume - NowMs())));
    }
  }
  if (!ok) reply.failure = Failure::kOther;
  // The handle outlives this call: it must keep no pointer to the locals.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, nullptr);
  // Freed last, since the handle pointed to the list until the header option was cleared.
  curl_slist_free_all(list);
  return reply;
}

}  // namespace platform::http
