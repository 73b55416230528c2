#include "dataengine/sources/web/web_http_ctrl.h"

#include <cstdio>

#include "common/point/value_text.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace {

std::wstring TimeText(const SystemTime& t) {
  wchar_t buf[64];
  std::swprintf(buf, 64, L"%4d-%02d-%02d %02d:%02d:%02d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
  return buf;
}

}  // namespace

CWebHttpCtrl::CWebHttpCtrl(int durationMinutes, int updateIntervalS, int renewMinutes, std::string subscriptionType,
                           bool changesOnly)
    : m_duration(durationMinutes),
      m_updateInterval(updateIntervalS),
      m_renewMinutes(renewMinutes),
      m_subscriptionType(std::move(subscriptionType)),
      m_changesOnly(changesOnly),
      m_created(platform::time::LocalNow()) {}

CWebHttpCtrl::~CWebHttpCtrl() { CloseConnection(); }

void CWebHttpCtrl::SetPointList(const std::vector<DataPointEntry>& points) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_points = points;
}

bool CWebHttpCtrl::CreateConnection(const std::wstring& host, uint16_t port) {
  if (m_connection) return true;
  m_host = host;
  // A port that reads as 0 is port 80, so that a closed connection can be opened again.
  m_port = port == 0 ? 80 : port;
  auto connection = std::make_unique<platform::http::Connection>(platform::text::WideToUtf8(m_host), m_port, m_timeouts);
  if (!connection->Valid()) {
    PrintLog(L"ERROR: Connect WEB Failed.", true);
    return false;
  }
  m_connection = std::move(connection);
  return true;
}

bool CWebHttpCtrl::CreateDefaultConnection() {
  if (m_host.empty() || m_port == 0 || m_connection) return m_connection != nullptr;
  auto connection = std::make_unique<platform::http::Connection>(platform::text::WideToUtf8(m_host), m_port, m_timeouts);
  if (!connection->Valid()) {
    PrintLog(L"ERROR: ReConnect WEB Failed", true);
    return false;
  }
  m_connection = std::move(connection);
  return true;
}

bool CWebHttpCtrl::CloseConnection() {
  m_connection.reset();
  return true;
}

bool CWebHttpCtrl::Send(const web_protocol::Request& request, std::string& reply) {
  if (!m_connection) CreateDefaultConnection();
  if (!m_connection) return false;
  platform::http::Reply got =
      m_connection->Exchange(request.method, request.path, web_protocol::HeaderLines(request, m_token), request.body);
  using platform::http::Failure;
  switch (got.failure) {
    case Failure::kNone:
      m_failures = 0;
      reply = std::move(got.body);
      return true;
    case Failure::kTimeout:
    case Failure::kInvalidResponse:
      if (++m_failures >= m_failLimit) {
        m_failures = 0;
        CloseConnection();
      }
      return false;
    case Failure::kCannotConnect:
      CloseConnection();
      return false;
    default:
      return false;
  }
}

bool CWebHttpCtrl::GetToken() {
  std::string reply;
  const auto request =
      web_protocol::TokenRequest(platform::text::WideToCp936(m_user), platform::text::WideToCp936(m_password));
  return Send(request, reply) && web_protocol::ParseToken(reply, m_token);
}

bool CWebHttpCtrl::CreateOneSuccription(SubscriptionInfo& info) {
  std::string reply;
  return Send(web_protocol::CreateSubscriptionRequest(info, m_duration, m_subscriptionType), reply) &&
         web_protocol::ParseCreateSubscription(reply, info, m_changesOnly);
}

bool CWebHttpCtrl::CreateOneNotification(SubscriptionInfo& info) {
  std::string reply;
  return Send(web_protocol::CreateNotificationRequest(info, m_changesOnly), reply) &&
         web_protocol::ParseCreateNotification(reply, info, false);
}

bool CWebHttpCtrl::CreateOneNotificationAll(SubscriptionInfo& info) {
  std::string reply;
  return Send(web_protocol::CreateNotificationRequest(info, true), reply) &&
         web_protocol::ParseCreateNotification(reply, info, true);
}

bool CWebHttpCtrl::ActiveOneSuccription(SubscriptionInfo& info) {
  std::string reply;
  return Send(web_protocol::RenewRequest(info, m_renewMinutes), reply) &&
         web_protocol::ParseActiveSubscription(reply, info);
}

bool CWebHttpCtrl::PollOneSuccription(SubscriptionInfo& info) {
  std::string reply;
  const bool all = !info.notificationAllId.empty();
  return Send(web_protocol::PollRequest(info), reply) && JsonParsePollSuccription(std::move(reply), info, all);
}

bool CWebHttpCtrl::DeleteOneSuccription(SubscriptionInfo& info) {
  std::string reply;
  if (!Send(web_protocol::DeleteSubscriptionRequest(info.subscriptionId), reply)) return false;
  info.subscriptionId.clear();
  info.notificationId.clear();
  info.notificationAllId.clear();
  info.changesStage = false;
  return true;
}

bool CWebHttpCtrl::DeleteOneSuccription(std::string id) {
  std::string reply;
  return Send(web_protocol::DeleteSubscriptionRequest(id), reply);
}

bool CWebHttpCtrl::DeleteOneNotification(SubscriptionInfo& info) {
  std::string reply;
  if (!Send(web_protocol::DeleteNotificationRequest(info.notificationId), reply)) return false;
  info.notificationId.clear();
  return true;
}

bool CWebHttpCtrl::DeleteOneNotificationAll(SubscriptionInfo& info) {
  std::string reply;
  if (!Send(web_protocol::DeleteNotificationRequest(info.notificationAllId), reply)) return false;
  info.notificationAllId.clear();
  return true;
}

bool CWebHttpCtrl::GetAllSuccription(std::vector<std::string>& ids) {
  std::string reply;
  return Send(web_protocol::AllSubscriptionsRequest(), reply) && web_protocol::ParseAllSubscriptions(reply, ids);
}

bool CWebHttpCtrl::JsonParsePollSuccription(std::string reply, SubscriptionInfo& info, bool all) {
  const web_protocol::PollRoot root = web_protocol::ParsePollItems(reply, info, m_responseCount);
  if (root == web_protocol::PollRoot::kUnparsed) return false;
  const std::wstring key = platform::text::Utf8ToWide(info.groupKey);
  wchar_t line[512];
  if (root == web_protocol::PollRoot::kNotArray) {
    std::swprintf(line, 512,
                  all ? L"ERROR: WEB Engine(%d):PollSuccriptionAll(%ls) Fail,Please Check!\r\n"
                      : L"ERROR: WEB Engine(%d):PollSuccription(%ls) Fail,Please Check!\r\n",
                  m_index, key.c_str());
    PrintLog(line, true);
    return false;
  }
  int changed = 0;
  if (!info.changes.empty()) {
    const SystemTime now = platform::time::LocalNow();
    std::lock_guard<std::mutex> hold(m_lock);
    for (auto& [name, point] : info.points) {
      const auto found = info.changes.find(platform::text::WideToUtf8(point->param1));
      if (found == info.changes.end()) continue;
      const std::wstring value = platform::text::Utf8ToWide(found->second);
      if (value != point->valueText) ++changed;
      point->SetValueText(value);
      point->updateTime = now;
      point->failCount = 0;
      ++m_updateCount;
    }
  }
  std::swprintf(line, 512,
                all ? L"INFO : WEB Engine(%d):SuccriptionAll(%ls) Return(%d) Change(%d) Total(%d)\r\n"
                    : L"INFO : WEB Engine(%d):Succription(%ls) Return(%d) Change(%d) Total(%d)\r\n",
                m_index, key.c_str(), static_cast<int>(info.changes.size()), changed,
                static_cast<int>(info.points.size()));
  PrintLog(line, false);
  if (all) info.changesStage = true;
  return true;
}

void CWebHttpCtrl::GetValueSet(ValueSet& values) {
  std::lock_guard<std::mutex> hold(m_lock);
  for (const DataPointEntry& point : m_points) {
    if (point.failCount >= 10) continue;
    if (!point.param4.empty()) {
      values.emplace_back(point.name, DoubleToWString(2, point.ConvertValue(true, point.value)));
    } else {
      values.emplace_back(point.name, point.valueText);
    }
  }
  if (m_points.empty()) return;
  values.emplace_back(L"time_update_webhttp" + std::to_wstring(m_index), TimeText(m_created));
  values.emplace_back(L"log_engine_webhttp" + std::to_wstring(m_index), platform::text::Utf8ToWide(m_status));
}

void CWebHttpCtrl::PrintLog(const std::wstring& text, bool toFile) {
  platform::console::Write(text);
  if (toFile) OutPutLogString(text);
}

bool CWebHttpCtrl::OutPutLogString(std::wstring text) {
  const SystemTime now = platform::time::LocalNow();
  const std::string folder = platform::files::ProgramFolder() + "/log";
  if (!platform::files::IsDirectory(folder) && !platform::files::CreateOneFolder(folder)) return false;
  char name[64];
  std::snprintf(name, sizeof(name), "/webserver_%d_%02d_%02d.log", now.wYear, now.wMonth, now.wDay);
  return platform::files::AppendLineCp936(folder + name, TimeText(now) + L" - " + text + L"\n");
}
