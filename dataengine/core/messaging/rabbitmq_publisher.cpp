#include "dataengine/core/messaging/rabbitmq_publisher.h"

#include <amqp.h>

#include <chrono>
#include <map>
#include <string_view>

#include "common/tools/text_functions.h"
#include "common/mq/styled_json.h"
#include "platform/console/console.h"

namespace {

constexpr const char* kWarningQueue = "rtdata_warning";
constexpr const char* kValuesQueue = "rtdata_pv";
constexpr int kRoundPauseMs = 300;
// Longest single wait of an idle publisher for its first package.
constexpr int kIdleWaitMs = 60'000;
constexpr int kStopGraceMs = 3000;
constexpr uint8_t kDeliveryTransient = 1;  // AMQP delivery mode: not persistent
constexpr const char* kExpirationMs = "60000";
constexpr const char* kContentType = "text/plain";
constexpr size_t kConsoleBlockBytes = 16 * 1024;

const char* DebugLine(CRabbitMQPublisher::Message::Kind kind) {
  switch (kind) {
    case CRabbitMQPublisher::Message::Kind::command:
      return "DEBUG: amqp_basic_publish sending command package...\r\n";
    case CRabbitMQPublisher::Message::Kind::warning:
      return "DEBUG: amqp_basic_publish sending rtdata_warning package...\r\n";
    case CRabbitMQPublisher::Message::Kind::values:
      return "DEBUG: amqp_basic_publish sending rtdata_pv package...\r\n";
  }
  return "";
}

}  // namespace

CRabbitMQPublisher::CRabbitMQPublisher(BrokerSettings settings) : CRabbitMQLink(std::move(settings)) {}

CRabbitMQPublisher::~CRabbitMQPublisher() { Stop(); }

bool CRabbitMQPublisher::AddPackage(std::string queue, std::string field1, std::string field2, std::string field3,
                                    std::string field4, std::string field5) {
  Package package{std::move(queue), std::move(field1), std::move(field2),
                  std::move(field3), std::move(field4), std::move(field5)};
  Queue(std::move(package));
  return true;
}

bool CRabbitMQPublisher::AddPackageW(std::wstring queue, std::wstring field1, std::wstring field2,
                                     std::wstring field3, std::wstring field4, std::wstring field5) {
  Package package;
  const std::wstring* wide[6] = {&queue, &field1, &field2, &field3, &field4, &field5};
  for (size_t i = 0; i < package.size(); ++i) WideStringToUtf8(*wide[i], package[i]);
  Queue(std::move(package));
  return true;
}

void CRabbitMQPublisher::Queue(Package package) {
  bool first = false;
  {
    Project::Tools::ScopedLock guard(m_lock);
    first = m_pending.empty();
    m_pending.push_back(std::move(package));
  }
  // The first package after a round wakes an idle thread; the later ones go in the same round.
  if (first) m_work.Set();
}

size_t CRabbitMQPublisher::PendingCount() {
  Project::Tools::ScopedLock guard(m_lock);
  return m_pending.size();
}

bool CRabbitMQPublisher::Start() {
  // A stopped object stays stopped: its sockets are shut down for good.
  if (m_thread.joinable() || m_stopEvent.IsSet()) return false;
  try {
    m_thread = std::thread([this] {
      try {
        ThreadFuncPublish();
      } catch (...) {
        // Nothing crosses the thread entry; the owner sees the thread end.
      }
      m_ended.Set();
    });
  } catch (...) {
    return false;
  }
  return true;
}

void CRabbitMQPublisher::SignalStop() {
  m_stopEvent.Set();
  m_work.Set();
}

void CRabbitMQPublisher::Stop() {
  SignalStop();
  if (m_thread.joinable()) {
    if (m_thread.get_id() == std::this_thread::get_id()) {
      m_thread.detach();
      return;
    }
    // A send into a broker that stopped reading is cut once the grace has passed.
    if (!m_ended.Wait(kStopGraceMs)) Abort();
    m_thread.join();
  }
  CloseConnection();
}

void CRabbitMQPublisher::ThreadFuncPublish() {
  using Clock = std::chrono::steady_clock;
  while (!m_stopEvent.IsSet()) {
    PublishRound();
    const Clock::time_point roundEnd = Clock::now();
    if (m_stopEvent.Wait(kRoundPauseMs)) break;
    if (PendingCount() > 0) continue;
    // Nothing came during the pause: sleep until a package does, then keep to the rounds' steps
    // of kRoundPauseMs after the last one, so the packages of a burst still go in one round.
    m_idleWaits.fetch_add(1);
    while (PendingCount() == 0 && !m_stopEvent.IsSet()) m_work.Wait(kIdleWaitMs);
    if (m_stopEvent.IsSet()) break;
    const int64_t sinceRound =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - roundEnd).count();
    if (m_stopEvent.Wait(kRoundPauseMs - sinceRound % kRoundPauseMs)) break;
  }
  CloseConnection();
}

std::vector<CRabbitMQPublisher::Message> CRabbitMQPublisher::BuildMessages(const std::vector<Package>& packages) {
  std::map<std::string_view, std::map<std::string_view, std::string_view>> commands;
  std::vector<const Package*> warnings;
  std::vector<const Package*> values;
  for (const Package& p : packages) {
    if (p[0] == kWarningQueue) {
      warnings.push_back(&p);
    } else if (p[0] == kValuesQueue) {
      values.push_back(&p);
    } else {
      commands[p[0]][p[1]] = p[2];
    }
  }

  std::vector<Message> messages;
  messages.reserve(commands.size() + warnings.size() + values.size());
  std::vector<styled_json::Member> members;
  for (const auto& [queue, points] : commands) {
    members.assign(points.begin(), points.end());
    messages.push_back({Message::Kind::command, std::string(queue), styled_json::Object(members)});
  }
  for (const Package* p : warnings) {
    const styled_json::Member body[] = {{"content", (*p)[2]}, {"dealType", (*p)[1]}};
    messages.push_back({Message::Kind::warning, (*p)[0], styled_json::Object(body)});
  }
  for (const Package* p : values) {
    const styled_json::Member body[] = {{"realtime_data", (*p)[1]}};
    messages.push_back({Message::Kind::values, kValuesQueue, styled_json::Object(body)});
  }
  return messages;
}

int CRabbitMQPublisher::Publish(const Message& message) {
  if (!ChannelOpen()) return AMQP_STATUS_SOCKET_CLOSED;
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG | AMQP_BASIC_EXPIRATION_FLAG;
  props.content_type = amqp_cstring_bytes(kContentType);
  props.delivery_mode = kDeliveryTransient;
  props.expiration = amqp_cstring_bytes(kExpirationMs);
  amqp_bytes_t body;
  body.len = message.body.size();
  body.bytes = const_cast<char*>(message.body.data());
  return amqp_basic_publish(Connection(), static_cast<amqp_channel_t>(Channel()), amqp_empty_bytes,
                            amqp_cstring_bytes(message.routingKey.c_str()), /*mandatory*/ 0, /*immediate*/ 0, &props,
                            body);
}

void CRabbitMQPublisher::PublishRound() {
  std::vector<Package> round;
  {
    Project::Tools::ScopedLock guard(m_lock);
    round.swap(m_pending);
  }
  if (round.empty()) return;

  const std::vector<Message> messages = BuildMessages(round);
  // The messages carry their own texts: the packages go before the sends.
  std::vector<Package>().swap(round);
  // The line before each message is collected and written in blocks: a write per message would
  // cost more than the publishing itself. Anything else printed flushes the block first, so the
  // order of the lines stays as the sends happened.
  std::string lines;
  auto flush = [&lines] {
    if (!lines.empty()) platform::console::WriteNarrow(platform::console::Level::kDebug, lines);
    lines.clear();
  };
  for (const Message& message : messages) {
    // A stop abandons the rest of the round; its messages would be lost with the object anyway.
    if (m_stopEvent.IsSet()) break;
    lines.append(DebugLine(message.kind));
    if (Publish(message) < 0) {
      lines.append("publish failed\n");
      flush();
      CloseConnection();
      Connect(false);
      Publish(message);  // one more try; its outcome is not followed up
    }
    if (lines.size() >= kConsoleBlockBytes) flush();
  }
  flush();
}
