/*
 * A worker thread groups the points by param2, keeps one service subscription per group and writes
 * the polled texts into the points. Init starts the thread, which builds the group table, deletes
 * the saved subscriptions if asked, and then repeats passes of login, create, renew and poll,
 * followed by saving the ids. Requests go through Send, which opens a missing connection and
 * counts failures. The group records hold pointers into m_points, so the point list must be set
 * before Init. GetValueSet reads points and status under m_lock, which the worker takes to write
 * them.
 */
#include "dataengine/sources/web/web_http_ctrl.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

#include "common/point/value_text.h"
#include <chrono>
#include <thread>

#include "common/db/common_db_access.h"
#include "platform/console/console.h"
#include "platform/ini/ini_file.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace {

// Gives text such as "2024-03-05 07:08:09", for log lines and for the time GetValueSet reports.
std::wstring TimeText(const SystemTime& t) {
  wchar_t buf[64];
  std::swprintf(buf, 64, L"%4d-%02d-%02d %02d:%02d:%02d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
  return buf;
}

}  // namespace

// Opens and starts nothing; the worker begins in Init. m_created is taken once, so the time
// reported by GetValueSet is that of construction and does not move with updates.
CWebHttpCtrl::CWebHttpCtrl(Zaftdatalink::CCommonDBAccess* access, int durationMinutes, int updateIntervalS,
                           int renewMinutes, std::string subscriptionType, bool changesOnly, bool deleteAtStart,
                           std::wstring savedSubscriptions)
    : m_duration(durationMinutes),
      m_updateInterval(updateIntervalS),
      m_renewMinutes(renewMinutes),
      m_subscriptionType(std::move(subscriptionType)),
      m_changesOnly(changesOnly),
      m_created(platform::time::LocalNow()),
      m_access(access),
      m_deleteAtStart(deleteAtStart),
      m_savedSubscriptions(std::move(savedSubscriptions)) {}

// The worker uses the connection, so it is stopped and joined first; closing earlier would take
// m_connection away from a request still running.
CWebHttpCtrl::~CWebHttpCtrl() {
  m_worker.RequestStop();
  m_worker.Join();
  CloseConnection();
}

// Has to come before Init: GenerateSubcription stores addresses of elements of m_points, and a new
// list would leave the worker writing through stale ones.
void CWebHttpCtrl::SetPointList(const std::vector<DataPointEntry>& points) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_points = points;
}

bool CWebHttpCtrl::CreateConnection(const std::wstring& host, uint16_t port) {
  // An open connection wins: the new host and port are ignored until CloseConnection has run.
  if (m_connection) return true;
  // Kept before the attempt, so that after a failure CreateDefaultConnection can try the same
  // server again.
  m_host = host;
  // A port that reads as 0 is port 80, so that a closed connection can be opened again.
  m_port = port == 0 ? 80 : port;
  auto connection =
      std::make_unique<platform::http::Connection>(platform::text::WideToUtf8(m_host), m_port, ConnectionOptions());
  if (!connection->Valid()) {
    PrintLog(L"ERROR: Connect WEB Failed.", true);
    return false;
  }
  m_connection = std::move(connection);
  return true;
}

bool CWebHttpCtrl::CreateDefaultConnection() {
  // Covers two outcomes without a new attempt: true when a connection is already open, false when
  // no host or port is known yet.
  if (m_host.empty() || m_port == 0 || m_connection) return m_connection != nullptr;
  auto connection =
      std::make_unique<platform::http::Connection>(platform::text::WideToUtf8(m_host), m_port, ConnectionOptions());
  if (!connection->Valid()) {
    PrintLog(L"ERROR: ReConnect WEB Failed", true);
    return false;
  }
  m_connection = std::move(connection);
  return true;
}

platform::http::Options CWebHttpCtrl::ConnectionOptions() {
  platform::http::Options options = m_timeouts;
  if (options.exchangeMs == 0) options.exchangeMs = kRequestMs;
  options.maxReplyBytes = m_maxReplyBytes;
  // Lets a request under way notice a stop. The callback holds this, which is valid because the
  // engine owns the connection.
  options.cancelled = [this] { return m_worker.StopRequested(); };
  return options;
}

void CWebHttpCtrl::LogRefusedReply(const std::string& reason) {
  wchar_t line[512];
  std::swprintf(line, 512, L"ERROR: WEB Engine(%d): reply refused (%ls).\r\n", m_index,
                platform::text::Utf8ToWide(reason).c_str());
  PrintLog(line, true);
}

bool CWebHttpCtrl::CloseConnection() {
  m_connection.reset();
  return true;
}

// After a stop request nothing more is sent, so the remaining steps of a pass fail quickly. reply
// is written only on success.
bool CWebHttpCtrl::Send(const web_protocol::Request& request, std::string& reply) {
  if (m_worker.StopRequested()) return false;
  // A connection closed by an earlier failure is reopened by the next request, so callers need not
  // reconnect.
  if (!m_connection) CreateDefaultConnection();
  if (!m_connection) return false;
  platform::http::Reply got =
      m_connection->Exchange(request.method, request.path, web_protocol::HeaderLines(request, m_token), request.body);
  if (got.oversized) {
    LogRefusedReply("larger than " + std::to_string(m_maxReplyBytes) + " bytes");
  }
  using platform::http::Failure;
  switch (got.failure) {
    case Failure::kNone:
      // Success resets the count, so the limit applies to failures in a row.
      m_failures = 0;
      reply = std::move(got.body);
      return true;
    case Failure::kTimeout:
    case Failure::kInvalidResponse:
      // With the limit of 3, two time-outs or invalid replies keep the connection; the third
      // closes it and restarts the count.
      if (++m_failures >= m_failLimit) {
        m_failures = 0;
        CloseConnection();
      }
      return false;
    case Failure::kCannotConnect:
      CloseConnection();
      return false;
    // The remaining kinds of failure change neither the connection nor the count.
    default:
      return false;
  }
}

// User and password become code page 936 bytes, which TokenRequest percent-encodes. A failed login
// leaves the earlier token in place.
bool CWebHttpCtrl::GetToken() {
  std::string reply;
  const auto request =
      web_protocol::TokenRequest(platform::text::WideToCp936(m_user), platform::text::WideToCp936(m_password));
  return Send(request, reply) && web_protocol::ParseToken(reply, m_token);
}

// The reply is parsed only after Send succeeds, so false means either a failed exchange or a
// refused reply.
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
  // Taken before the exchange by the same test PollRequest uses, so the reply is handled as the
  // kind of notification that was polled.
  const bool all = !info.notificationAllId.empty();
  return Send(web_protocol::PollRequest(info), reply) && JsonParsePollSuccription(std::move(reply), info, all);
}

// The ids are cleared only after the request succeeds; on failure the record still names the
// subscription.
bool CWebHttpCtrl::DeleteOneSuccription(SubscriptionInfo& info) {
  std::string reply;
  if (!Send(web_protocol::DeleteSubscriptionRequest(info.subscriptionId), reply)) return false;
  info.subscriptionId.clear();
  info.notificationId.clear();
  info.notificationAllId.clear();
  info.changesStage = false;
  return true;
}

// For ids from the saved list, which have no group record to clear.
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
  std::string refusal;
  const web_protocol::PollRoot root = web_protocol::ParsePollItems(reply, info, m_responseCount, &refusal);
  if (root == web_protocol::PollRoot::kUnparsed) {
    LogRefusedReply(refusal);
    return false;
  }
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
  std::vector<std::wstring> cutItems;
  if (!info.changes.empty()) {
    const SystemTime now = platform::time::LocalNow();
    // Parsing comes before the lock and log output after it, so neither holds up GetValueSet.
    std::lock_guard<std::mutex> hold(m_lock);
    // Runs over the points, not the changes, because several points may name one item and all of
    // them take its value. Points whose item is not in the reply keep their value and time.
    for (auto& [name, point] : info.points) {
      const auto found = info.changes.find(platform::text::WideToUtf8(point->param1));
      if (found == info.changes.end()) continue;
      // Readers of the value as a C string would stop at a zero byte: the value ends there for all.
      const std::string_view text = found->second;
      const std::size_t zero = text.find('\0');
      if (zero != std::string_view::npos) cutItems.push_back(point->param1);
      // Without a zero byte, zero is npos and the whole text is taken; "12", a zero byte and "ab"
      // give "12".
      const std::wstring value = platform::text::Utf8ToWide(text.substr(0, zero));
      // changed counts texts that differ, m_updateCount all matched points. An unchanged value
      // still renews the time and clears failCount, which keeps the point below the limit of 10 in
      // GetValueSet.
      if (value != point->valueText) ++changed;
      point->SetValueText(value);
      point->updateTime = now;
      point->failCount = 0;
      ++m_updateCount;
    }
  }
  for (const std::wstring& item : cutItems) {
    PrintLog(L"ERROR: WEB Engine(" + std::to_wstring(m_index) + L"): the value of item " + item +
                 L" holds a zero byte; cut there.\r\n",
             true);
  }
  std::swprintf(line, 512,
                all ? L"INFO : WEB Engine(%d):SuccriptionAll(%ls) Return(%d) Change(%d) Total(%d)\r\n"
                    : L"INFO : WEB Engine(%d):Succription(%ls) Return(%d) Change(%d) Total(%d)\r\n",
                m_index, key.c_str(), static_cast<int>(info.changes.size()), changed,
                static_cast<int>(info.points.size()));
  PrintLog(line, false);
  // Set only after a full poll was taken, so a failed one is repeated on the same notification in
  // the next pass.
  if (all) info.changesStage = true;
  return true;
}

// Appends without clearing values. Points with 10 or more failures are left out; a point with
// param4 is given as its converted number, the others as their stored text.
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

// The name is built from the date at each call, so the first line after midnight goes to a new
// file, such as webserver_2024_03_05.log.
bool CWebHttpCtrl::OutPutLogString(std::wstring text) {
  const SystemTime now = platform::time::LocalNow();
  const std::string folder = platform::files::ProgramFolder() + "/log";
  if (!platform::files::IsDirectory(folder) && !platform::files::CreateOneFolder(folder)) return false;
  char name[64];
  std::snprintf(name, sizeof(name), "/webserver_%d_%02d_%02d.log", now.wYear, now.wMonth, now.wDay);
  return platform::files::AppendLineCp936(folder + name, TimeText(now) + L" - " + text + L"\n");
}

namespace {

// "%s" of a console or log line filled with a group key.
std::wstring Line(const wchar_t* before, const std::string& key, const wchar_t* after) {
  return before + platform::text::Utf8ToWide(key) + after;
}

// A group key as a key of the state file: characters that would change its lines become "_".
std::wstring IniKey(const std::string& key) {
  std::wstring text = platform::text::Utf8ToWide(key);
  for (wchar_t& c : text) {
    // For example, "A=1;B" becomes "A_1_B".
    if (c == L'=' || c == L'[' || c == L']' || c == L';' || c == L'\r' || c == L'\n' || c == L'\0') c = L'_';
  }
  return text.empty() ? L"_" : text;
}

}  // namespace

// The first point's settings serve the whole engine and replace any set by SetCredentials; the
// server settings of the other points are not read.
bool CWebHttpCtrl::Init() {
  if (m_points.empty()) return false;
  const DataPointEntry& first = m_points.front();
  std::wstring host;
  uint16_t port = 80;
  const std::wstring& server = first.param3;
  const size_t colon = server.find(L':');
  if (colon == std::wstring::npos) {
    host = server;
  } else if (server.find(L':', colon + 1) == std::wstring::npos) {
    host = server.substr(0, colon);
    port = static_cast<uint16_t>(platform::text::NarrowToInt(platform::text::WideToUtf8(server.substr(colon + 1))));
  }
  m_user = first.param5;
  m_password = first.param6;
  if (host.empty() || m_user.empty() || m_password.empty()) {
    PrintLog(L"ERROR: WEB Param Valid!", true);
    return false;
  }
  const bool connected = CreateConnection(host, port);
  // Started even when the connection failed, since Send tries again to open it. A false result
  // from here on therefore does not mean that no worker runs.
  m_worker.Start([this] { ThreadSendCommandsFunc(this); });
  return connected;
}

// Returns true even if the worker is still running after the wait; the destructor then joins it.
bool CWebHttpCtrl::Exit() {
  m_worker.RequestStop();
  for (int waited = 0; waited < 2000 && m_worker.Running(); waited += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A failure while building the groups or deleting old subscriptions ends the thread with 1,
// because the passes need the group table. Failures inside a pass are caught separately.
unsigned CWebHttpCtrl::ThreadSendCommandsFunc(void* engine) {
  auto* self = static_cast<CWebHttpCtrl*>(engine);
  try {
    if (self->m_worker.StopRequested()) return 0;
    self->GenerateSubcription();
    if (self->m_worker.StopRequested()) return 0;
    // Has to run before the first SaveSuccriptions, which overwrites the saved list. Its result is
    // ignored, so a failed login here does not prevent the passes.
    if (self->m_deleteAtStart) self->DeletAllSuccription();
  } catch (...) {
    self->PrintLog(L"ERROR: WEB Engine stopped by an unexpected failure.", true);
    return 1;
  }
  for (;;) {
    if (self->m_worker.StopRequested()) return 0;
    // One failed pass does not end the engine: the next pass starts after the interval.
    try {
      self->SendSuccriptions();
      self->SaveSuccriptions();
    } catch (...) {
      self->PrintLog(L"ERROR: WEB Engine(" + std::to_wstring(self->m_index) + L"): pass ended by an unexpected failure.\r\n",
                     true);
    }
    if (self->m_worker.StopRequested()) return 0;
    // At least a second between passes, whatever the interval.
    if (!self->m_worker.SleepSeconds(std::max(1, self->m_updateInterval))) return 0;
  }
}

// The pointer leads into m_groups and stays valid until GenerateSubcription clears the table; an
// unknown key gives nullptr.
SubscriptionInfo* CWebHttpCtrl::Group(const std::string& key) {
  const auto found = m_groups.find(key);
  return found == m_groups.end() ? nullptr : &found->second;
}

bool CWebHttpCtrl::GenerateSubcription() {
  m_groups.clear();
  m_groupOrder.clear();
  for (DataPointEntry& point : m_points) {
    const std::string key = platform::text::WideToUtf8(point.param2);
    auto [it, added] = m_groups.try_emplace(key);
    if (added) {
      it->second.groupKey = key;
      m_groupOrder.push_back(key);
    }
    it->second.AddItem(platform::text::WideToUtf8(point.param1));
    // Stores the element's address, so poll results land directly in m_points. A later point of
    // the same name in the group replaces an earlier one.
    it->second.points[point.name] = &point;
  }
  for (const std::string& key : m_groupOrder) {
    // The warning is all that happens; the group is still used in full.
    if (m_groups[key].items.size() > 2000) PrintLog(Line(L"WARNING: WEB Subcription(", key, L") Too Big!\r\n"), true);
  }
  return true;
}

bool CWebHttpCtrl::DeletAllSuccription() {
  if (!GetToken()) return false;
  const std::string saved = platform::text::WideToUtf8(m_savedSubscriptions);
  size_t start = 0;
  // Empty entries are skipped, as SaveSuccriptions writes one for a group without an id: "12,,15"
  // deletes "12" and "15". The loop ends once start passes the end of the text.
  while (start <= saved.size()) {
    size_t end = saved.find(',', start);
    if (end == std::string::npos) end = saved.size();
    if (end > start) DeleteOneSuccription(saved.substr(start, end - start));
    start = end + 1;
  }
  return true;
}

bool CWebHttpCtrl::SendSuccriptions() {
  // Reports and clears the counts of the pass before, so it must precede the counting of this one.
  SumReadAndResponse();
  m_readCount += static_cast<int>(m_points.size());
  for (const std::string& key : m_groupOrder) {
    if (m_worker.StopRequested()) break;
    // The result is ignored, so one failing group does not keep the later ones from being polled.
    SendOneSuccription(m_groups[key]);
  }
  return true;
}

// One pass for a group. In the first stage it polls the full notification; once that succeeds,
// changesStage is set and later passes delete it, create a changes notification, poll that and
// delete it again. Ids already in the record are reused, so a pass that broke off resumes where it
// stopped.
bool CWebHttpCtrl::SendOneSuccription(SubscriptionInfo& info) {
  const std::string& key = info.groupKey;
  auto fail = [&](const wchar_t* before, const wchar_t* after) {
    PrintLog(Line(before, key, after), true);
    return false;
  };
  auto createAll = [&] {
    if (!CreateOneNotificationAll(info)) return fail(L"ERROR: Create NotificationAll(", L") Fail!");
    m_dirty = true;
    return true;
  };
  auto createChanges = [&] {
    if (!CreateOneNotification(info)) return fail(L"ERROR: Create Notification(", L") Fail!");
    m_dirty = true;
    return true;
  };
  auto createSubscription = [&] {
    if (!CreateOneSuccription(info)) return fail(L"ERROR: Create Succription(", L") Fail!");
    m_dirty = true;
    return true;
  };

  if (!GetToken()) {
    PrintLog(L"ERROR:WebHttp GetToken Fail!", true);
    return false;
  }
  if (info.subscriptionId.empty() && !createSubscription()) return false;
  if (!info.changesStage) {
    if (!info.subscriptionId.empty() && info.notificationAllId.empty() && !createAll()) return false;
  } else if (!info.subscriptionId.empty()) {
    // PollRequest prefers the full notification while its id is set, so it has to go before
    // changes can be polled.
    if (!info.notificationAllId.empty() && !DeleteOneNotificationAll(info)) {
      return fail(L"ERROR: Delete NotificationAll(", L") Fail!");
    }
    if (info.notificationId.empty() && !createChanges()) return false;
  }
  // A renew reply that says inactive fails its own pass; the next pass arrives here and builds the
  // subscription anew.
  if (!info.active) {
    DeleteOneSuccription(info);
    if (!createSubscription()) return false;
    // After a rebuild the full notification is created in either stage, so the poll below uses it
    // before the changes one.
    if (!info.subscriptionId.empty() && info.notificationAllId.empty() && !createAll()) return false;
    if (!info.changesStage) {
      if (info.notificationAllId.empty() && !createAll()) return false;
    } else if (!info.subscriptionId.empty() && info.notificationId.empty() && !createChanges()) {
      return false;
    }
  } else if (!ActiveOneSuccription(info)) {
    return fail(L"ERROR: Active Succription(", L") Fail!\r\n");
  }
  if (!PollOneSuccription(info)) return fail(L"ERROR: Poll Succriptio(", L") Fail!\r\n");
  // The cleared id makes the next pass create a fresh notification; if the deletion fails, the id
  // stays and is polled again.
  if (!info.notificationId.empty() && !DeleteOneNotification(info)) {
    return fail(L"ERROR: Delete Notification(", L") Fail!\r\n");
  }
  return true;
}

void CWebHttpCtrl::SumReadAndResponse() {
  if (m_readCount > 0) {
    // A reply may list an item more than once, so responses can exceed reads. With Read 5,
    // Response 7 and 5 points updated, the status shows Response(5).
    if (m_responseCount > m_readCount) m_responseCount = m_updateCount;
    const std::string status = "Read(" + std::to_string(m_readCount) + ") Response(" +
                               std::to_string(m_responseCount) + ") UpdatePoint(" + std::to_string(m_updateCount) +
                               ")";
    {
      // GetValueSet copies the status from another thread, so it is replaced under the lock.
      std::lock_guard<std::mutex> hold(m_lock);
      m_status = status;
    }
    PrintLog(L"INFO : WEB Engine(" + std::to_wstring(m_index) + L"):" + platform::text::Utf8ToWide(status) +
                 L".\r\n",
             false);
  }
  m_readCount = 0;
  m_responseCount = 0;
  m_updateCount = 0;
}

// Runs after each pass but writes only when something was created. The list keeps the group order
// and is updated in memory even when there is no database access.
bool CWebHttpCtrl::SaveSuccriptions() {
  if (!m_dirty) return false;
  std::wstring list;
  for (const std::string& key : m_groupOrder) {
    SubscriptionInfo& info = m_groups[key];
    OutPutWebServerInfo(info);
    list += platform::text::Utf8ToWide(info.subscriptionId) + L",";
  }
  if (!list.empty()) list.pop_back();
  m_savedSubscriptions = list;
  if (m_access == nullptr) return false;
  // A failed write keeps the flag, so the next pass tries again.
  if (!m_access->WriteUnit01(L"webSubcriptions", list)) return false;
  m_dirty = false;
  return true;
}

bool CWebHttpCtrl::OutPutWebServerInfo(SubscriptionInfo& info) {
  const std::string folder = platform::files::ProgramFolder() + "/log";
  if (!platform::files::IsDirectory(folder) && !platform::files::CreateOneFolder(folder)) return false;
  // For example "17,,4,20/25": subscription 17, no changes notification, full notification 4, 20
  // items and 25 points.
  const std::wstring value = platform::text::Utf8ToWide(info.subscriptionId + "," + info.notificationId + "," +
                                                        info.notificationAllId + "," +
                                                        std::to_string(info.items.size()) + "/" +
                                                        std::to_string(info.points.size()));
  return platform::ini::WritePrivateProfileString(L"webserver", IniKey(info.groupKey), value,
                                                  folder + "/webserver.cnf");
}
