#include "common/tools/http_json_client.h"

#include <vector>

#include "common/settings/install_settings.h"
#include "platform/files/files.h"
#include "platform/http/http_connection.h"
#include "platform/text/text.h"

namespace {

constexpr int kValidPortMin = 1;
constexpr int kValidPortMax = 65535;

uint16_t PortOf(int port) {
  return (port >= kValidPortMin && port <= kValidPortMax) ? static_cast<uint16_t>(port) : 0;
}

// "A: b\r\nC: d" -> one line per non-empty line of the text.
std::vector<std::string> HeaderLines(const std::wstring& headers) {
  std::vector<std::string> lines;
  const std::string text = platform::text::WideToUtf8(headers);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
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

HttpJsonClient::~HttpJsonClient() = default;

bool HttpJsonClient::Connect() {
  if (m_connection) return true;
  m_target = platform::http::EncodePath(platform::text::WideToUtf8(m_path));
  if (m_target.empty()) return false;
  platform::http::Options options;
  options.secure = m_secure;
  // The web service is the local one: proxies from the environment are not used.
  options.useProxy = false;
  const std::string agent = platform::files::ProgramFileName();
  if (!agent.empty()) options.agent = agent;
  auto connection =
      std::make_unique<platform::http::Connection>(platform::text::WideToUtf8(m_host), m_port, options);
  if (!connection->Valid()) return false;
  m_connection = std::move(connection);
  return true;
}

bool HttpJsonClient::PostJson(const std::string& body, const std::wstring& headers, std::wstring& reply) {
  if (!m_connection) return false;
  platform::http::Options options;
  options.connectMs = m_connectTimeoutMs;
  options.connectRetries = 0;
  // One bound for every wait in which nothing moves, whichever way the data goes.
  options.sendMs = m_receiveTimeoutMs;
  options.receiveMs = m_receiveTimeoutMs;
  options.exchangeMs = m_exchangeTimeoutMs;
  m_connection->SetOptions(options);
  platform::http::Reply got = m_connection->Exchange("POST", m_target, HeaderLines(headers), body);
  if (got.failure != platform::http::Failure::kNone) return false;
  reply = platform::text::Utf8ToWide(got.body);
  return true;
}
