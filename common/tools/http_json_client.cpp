#include "common/tools/http_json_client.h"

#include <curl/curl.h>

#include <chrono>
#include <limits>
#include <mutex>

#include "common/settings/install_settings.h"
#include "platform/files/files.h"
#include "platform/text/text.h"

namespace {

constexpr int kValidPortMin = 1;
constexpr int kValidPortMax = 65535;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

uint16_t PortOf(int port) {
  return (port >= kValidPortMin && port <= kValidPortMax) ? static_cast<uint16_t>(port) : 0;
}

// The address of host:port/path, built part by part so that no part can change another.
std::string BuildUrl(const std::wstring& host, uint16_t port, const std::wstring& path, bool secure) {
  if (host.empty() || port == 0) return std::string();
  std::string hostPart = platform::text::WideToUtf8(host);
  // An IPv6 literal goes in brackets.
  if (hostPart.find(':') != std::string::npos && hostPart.front() != '[') hostPart = "[" + hostPart + "]";
  std::string pathPart = platform::text::WideToUtf8(path);
  if (pathPart.empty() || pathPart.front() != '/') pathPart.insert(pathPart.begin(), '/');
  CURLU* url = curl_url();
  if (!url) return std::string();
  std::string result;
  char* text = nullptr;
  if (curl_url_set(url, CURLUPART_SCHEME, secure ? "https" : "http", 0) == CURLUE_OK &&
      curl_url_set(url, CURLUPART_HOST, hostPart.c_str(), 0) == CURLUE_OK &&
      curl_url_set(url, CURLUPART_PORT, std::to_string(port).c_str(), 0) == CURLUE_OK &&
      curl_url_set(url, CURLUPART_PATH, pathPart.c_str(), CURLU_URLENCODE) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_URL, &text, 0) == CURLUE_OK && text) {
    result = text;
  }
  curl_free(text);
  curl_url_cleanup(url);
  return result;
}

struct ReplyBuffer {
  std::string bytes;
};

size_t AppendReply(char* data, size_t size, size_t count, void* user) {
  auto* reply = static_cast<ReplyBuffer*>(user);
  const size_t length = size * count;
  // Returning less than given makes libcurl end the transfer with a write error.
  if (length > HttpJsonClient::kMaxReplyBytes - reply->bytes.size()) return 0;
  reply->bytes.append(data, length);
  return length;
}

// Ends an exchange in which no data has moved for the receive time-out. Before the first byte
// moved, the connection set-up (bounded by the connect time-out) counts as well.
struct ActivityWatch {
  int64_t connectTimeoutMs = 0;
  int64_t receiveTimeoutMs = 0;
  int64_t lastActivityMs = 0;
  curl_off_t lastDown = 0;
  curl_off_t lastUp = 0;
  bool moved = false;
};

int WatchActivity(void* user, curl_off_t /*downTotal*/, curl_off_t downNow, curl_off_t /*upTotal*/,
                  curl_off_t upNow) {
  auto* watch = static_cast<ActivityWatch*>(user);
  const int64_t now = NowMs();
  if (downNow != watch->lastDown || upNow != watch->lastUp) {
    watch->lastDown = downNow;
    watch->lastUp = upNow;
    watch->lastActivityMs = now;
    watch->moved = true;
    return 0;
  }
  if (watch->receiveTimeoutMs <= 0) return 0;
  const int64_t limit = watch->receiveTimeoutMs + (watch->moved ? 0 : watch->connectTimeoutMs);
  return now - watch->lastActivityMs > limit ? 1 : 0;
}

// "A: b\r\nC: d" -> one list entry per non-empty line.
curl_slist* BuildHeaderList(const std::wstring& headers) {
  curl_slist* list = nullptr;
  const std::string text = platform::text::WideToUtf8(headers);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    if (end > start) {
      curl_slist* grown = curl_slist_append(list, text.substr(start, end - start).c_str());
      if (!grown) {
        curl_slist_free_all(list);
        return nullptr;
      }
      list = grown;
    }
    start = end + 1;
  }
  // libcurl would otherwise hold back bodies above 1 KiB until the server answers "100 Continue".
  curl_slist* grown = curl_slist_append(list, "Expect:");
  if (!grown) {
    curl_slist_free_all(list);
    return nullptr;
  }
  return grown;
}

}  // namespace

HttpJsonClient::HttpJsonClient(const std::wstring& host, uint16_t port, const std::wstring& path)
    : m_host(host), m_port(port), m_path(path) {
  Connect();
}

HttpJsonClient::HttpJsonClient(const std::wstring& host, uint16_t port, const std::wstring& path, bool secure,
                               uint32_t timeoutMs)
    : m_host(host), m_port(port), m_path(path), m_secure(secure), m_connectTimeoutMs(timeoutMs),
      m_receiveTimeoutMs(timeoutMs) {
  Connect();
}

HttpJsonClient::HttpJsonClient(const std::wstring& path)
    : HttpJsonClient(platform::text::Utf8ToWide(settings::Install().webHost), PortOf(settings::Install().webPort),
                     path) {}

HttpJsonClient::~HttpJsonClient() {
  if (m_connection) curl_easy_cleanup(static_cast<CURL*>(m_connection));
}

bool HttpJsonClient::Connect() {
  if (m_connection) return true;
  InitCurlOnce();
  m_url = BuildUrl(m_host, m_port, m_path, m_secure);
  if (m_url.empty()) return false;
  CURL* curl = curl_easy_init();
  if (!curl) return false;
  const std::string agent = platform::files::ProgramFileName();
  if (curl_easy_setopt(curl, CURLOPT_URL, m_url.c_str()) != CURLE_OK ||
      // Time-outs must not raise SIGALRM in a threaded program.
      curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) != CURLE_OK ||
      // The web service is the local one: proxies from the environment are not used.
      curl_easy_setopt(curl, CURLOPT_PROXY, "") != CURLE_OK ||
      curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, m_secure ? "https" : "http") != CURLE_OK ||
      curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.empty() ? "qorcore" : agent.c_str()) != CURLE_OK) {
    curl_easy_cleanup(curl);
    return false;
  }
  m_connection = curl;
  return true;
}

bool HttpJsonClient::PostJson(const std::string& body, const std::wstring& headers, std::wstring& reply) {
  if (!m_connection) return false;
  CURL* curl = static_cast<CURL*>(m_connection);
  curl_slist* headerList = BuildHeaderList(headers);
  if (!headerList) return false;

  ReplyBuffer received;
  ActivityWatch watch;
  watch.connectTimeoutMs = m_connectTimeoutMs;
  watch.receiveTimeoutMs = m_receiveTimeoutMs;
  watch.lastActivityMs = NowMs();

  bool ok = curl_easy_setopt(curl, CURLOPT_POST, 1L) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendReply) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, WatchActivity) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &watch) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_connectTimeoutMs)) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(m_exchangeTimeoutMs)) == CURLE_OK;
  if (ok) ok = curl_easy_perform(curl) == CURLE_OK;

  // The handle outlives this call: it must not keep pointers to the locals and the header list.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, nullptr);
  curl_slist_free_all(headerList);
  if (!ok) return false;
  reply = platform::text::Utf8ToWide(received.bytes);
  return true;
}
