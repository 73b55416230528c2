#pragma once
// The point source of the REST subscription service (points of source kind web): one HTTP
// connection per engine, a bearer-token login and the requests that create, renew, poll and
// delete subscriptions and notifications. Requests run on the engine's own thread, one at a time;
// the engine lock guards only the point copies and the status text, so a slow service never
// stalls GetValueSet.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/point/data_point_entry.h"
#include "dataengine/sources/web/web_protocol.h"
#include "platform/http/http_connection.h"
#include "platform/sync/thread.h"

namespace Zaftdatalink {
class CCommonDBAccess;
}

class CWebHttpCtrl {
 public:
  using ValueSet = std::vector<std::pair<std::wstring, std::wstring>>;

  CWebHttpCtrl(Zaftdatalink::CCommonDBAccess* access, int durationMinutes, int updateIntervalS, int renewMinutes,
               std::string subscriptionType, bool changesOnly, bool deleteAtStart, std::wstring savedSubscriptions);
  virtual ~CWebHttpCtrl();
  CWebHttpCtrl(const CWebHttpCtrl&) = delete;
  CWebHttpCtrl& operator=(const CWebHttpCtrl&) = delete;

  void SetPointList(const std::vector<DataPointEntry>& points);
  void SetIndex(int index) { m_index = index; }
  // Time-outs of the connections made from now on (tests shorten them). A request without an
  // overall bound (exchangeMs 0) gets kRequestMs.
  void SetTimeouts(const platform::http::Options& timeouts) { m_timeouts = timeouts; }
  const platform::http::Options& Timeouts() const { return m_timeouts; }
  // The longest reply body taken; a longer one is refused with an error line.
  void SetMaxReplyBytes(std::size_t bytes) { m_maxReplyBytes = bytes; }

  static constexpr uint32_t kRequestMs = 30'000;
  static constexpr std::size_t kDefaultMaxReplyBytes = 4u << 20;
  void SetCredentials(std::wstring user, std::wstring password) {
    m_user = std::move(user);
    m_password = std::move(password);
  }

  // Reads server, user and password from the first point, opens the connection and starts the
  // worker; false without points, with incomplete settings or when the connection fails.
  bool Init();
  // Stops the worker, waiting up to 2000 ms for it; a request under way ends within about a
  // second of the stop.
  bool Exit();

  // The worker and its steps.
  static unsigned ThreadSendCommandsFunc(void* engine);
  bool GenerateSubcription();
  bool DeletAllSuccription();
  bool SendSuccriptions();
  bool SendOneSuccription(SubscriptionInfo& info);
  void SumReadAndResponse();
  bool SaveSuccriptions();
  bool OutPutWebServerInfo(SubscriptionInfo& info);

  bool CreateConnection(const std::wstring& host, uint16_t port);
  bool CreateDefaultConnection();
  bool CloseConnection();
  bool IsConnected() const { return m_connection != nullptr; }

  bool GetToken();
  bool CreateOneSuccription(SubscriptionInfo& info);
  bool CreateOneNotification(SubscriptionInfo& info);
  bool CreateOneNotificationAll(SubscriptionInfo& info);
  bool ActiveOneSuccription(SubscriptionInfo& info);
  bool PollOneSuccription(SubscriptionInfo& info);
  bool DeleteOneSuccription(SubscriptionInfo& info);
  bool DeleteOneSuccription(std::string id);
  bool DeleteOneNotification(SubscriptionInfo& info);
  bool DeleteOneNotificationAll(SubscriptionInfo& info);
  bool GetAllSuccription(std::vector<std::string>& ids);

  // Applies a poll reply to the record's points (under the engine lock); true for an array reply.
  bool JsonParsePollSuccription(std::string reply, SubscriptionInfo& info, bool all);

  // Appends the points that have a value, then the two status points.
  void GetValueSet(ValueSet& values);

  // Console, and the daily log file when asked.
  void PrintLog(const std::wstring& text, bool toFile);
  bool OutPutLogString(std::wstring text);

  const std::vector<std::string>& GroupOrder() const { return m_groupOrder; }
  SubscriptionInfo* Group(const std::string& key);
  const std::wstring& SavedSubscriptions() const { return m_savedSubscriptions; }
  const std::string& Token() const { return m_token; }
  int ConsecutiveFailures() const { return m_failures; }
  std::vector<DataPointEntry>& Points() { return m_points; }

 private:
  // Sends one request and returns the reply body; false on any failure (counted as the
  // connection rules say).
  bool Send(const web_protocol::Request& request, std::string& reply);
  // The connection options in force: the set time-outs, the overall request bound, the reply cap
  // and the worker's stop flag.
  platform::http::Options ConnectionOptions();
  void LogRefusedReply(const std::string& reason);

  std::unique_ptr<platform::http::Connection> m_connection;
  platform::http::Options m_timeouts;
  std::size_t m_maxReplyBytes = kDefaultMaxReplyBytes;
  std::wstring m_host;
  uint16_t m_port = 0;
  std::wstring m_user;
  std::wstring m_password;
  std::vector<DataPointEntry> m_points;
  mutable std::mutex m_lock;  // point copies and status text
  int m_failLimit = 3;
  int m_failures = 0;
  std::string m_token;
  int m_duration = 0;
  int m_updateInterval = 60;
  int m_renewMinutes = 30;
  std::string m_subscriptionType;
  bool m_changesOnly = true;
  SystemTime m_created;
  int m_index = 0;
  int m_responseCount = 0;
  int m_updateCount = 0;
  std::string m_status;
  Zaftdatalink::CCommonDBAccess* m_access = nullptr;
  bool m_deleteAtStart = true;
  std::wstring m_savedSubscriptions;
  bool m_dirty = false;
  int m_readCount = 0;
  // Group table, and the order in which the groups first appeared (the order of the steps).
  std::unordered_map<std::string, SubscriptionInfo> m_groups;
  std::vector<std::string> m_groupOrder;
  platform::sync::StoppableThread m_worker;  // last: ends before the members it uses
};
