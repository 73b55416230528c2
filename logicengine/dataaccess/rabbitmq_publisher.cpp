#include "logicengine/dataaccess/rabbitmq_publisher.h"

#include <amqp.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "common/mq/styled_json.h"
#include "platform/console/console.h"
#include "platform/text/text.h"

namespace qorlogic {

namespace {

std::atomic<int> g_cyclePeriodMs{300};
constexpr const char* kContentType = "text/plain";
constexpr const char* kExpirationMs = "60000";
constexpr uint8_t kTransient = 1;
constexpr int kStopPollMs = 10;

void Print(std::string_view text) { platform::console::WriteNarrow(text); }

}  // namespace

CRabbitMQPublisher::CRabbitMQPublisher(BrokerSettings settings) : CRabbitMQLink(std::move(settings)) {}

CRabbitMQPublisher::~CRabbitMQPublisher() { Stop(); }

void CRabbitMQPublisher::Init() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_pending.clear();
  m_pendingCount = 0;
}

bool CRabbitMQPublisher::Connect() { return CRabbitMQLink::Connect(false); }

bool CRabbitMQPublisher::AddPackage(const std::wstring& queue, const std::wstring& point, const std::wstring& value) {
  std::string name = platform::text::WideToUtf8(point);
  std::string text = platform::text::WideToUtf8(value);
  std::lock_guard<std::mutex> lock(m_lock);
  m_pending[queue].insert_or_assign(std::move(name), std::move(text));
  ++m_pendingCount;
  return true;
}

size_t CRabbitMQPublisher::PendingCount() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_pendingCount;
}

void CRabbitMQPublisher::SetCyclePeriodMsForTesting(int ms) { g_cyclePeriodMs = ms; }

bool CRabbitMQPublisher::Start() {
  return m_thread.Start([this] { ThreadFuncPublish(this); });
}

void CRabbitMQPublisher::Stop(int waitMs) {
  m_thread.RequestStop();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (m_thread.Running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kStopPollMs));
  }
  if (m_thread.Running()) Abort();
  m_thread.Join();
}

void CRabbitMQPublisher::AddToFold(Fold& fold, const std::wstring& queue, const std::wstring& point,
                                   const std::wstring& value) {
  fold[queue].insert_or_assign(platform::text::WideToUtf8(point), platform::text::WideToUtf8(value));
}

std::vector<std::pair<std::string, std::string>> CRabbitMQPublisher::BuildMessages(
    const std::vector<Package>& packages) {
  Fold byQueue;
  for (const Package& p : packages) AddToFold(byQueue, p.queue, p.point, p.value);
  return MessagesOf(byQueue);
}

std::vector<std::pair<std::string, std::string>> CRabbitMQPublisher::MessagesOf(const Fold& byQueue) {
  std::vector<std::pair<std::string, std::string>> messages;
  messages.reserve(byQueue.size());
  for (const auto& [queue, members] : byQueue) {
    std::vector<styled_json::Member> list;
    list.reserve(members.size());
    for (const auto& [name, value] : members) list.emplace_back(name, value);
    messages.emplace_back(platform::text::WideToUtf8(queue), styled_json::Object(list));
  }
  return messages;
}

bool CRabbitMQPublisher::Publish(const std::string& queue, const std::string& body, bool withProperties) {
  // A closed channel is never handed to the library: it would fail or block on a dead socket.
  if (!ChannelOpen()) return false;
  amqp_basic_properties_t props{};
  if (withProperties) {
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG | AMQP_BASIC_EXPIRATION_FLAG;
    props.content_type = amqp_cstring_bytes(kContentType);
    props.delivery_mode = kTransient;
    props.expiration = amqp_cstring_bytes(kExpirationMs);
  }
  amqp_bytes_t bytes{body.size(), const_cast<char*>(body.data())};
  int status = amqp_basic_publish(Connection(), static_cast<amqp_channel_t>(Channel()), amqp_empty_bytes,
                                  amqp_cstring_bytes(queue.c_str()), 0, 0, withProperties ? &props : nullptr, bytes);
  return status >= 0;
}

void CRabbitMQPublisher::PublishCycle() {
  Fold taken;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    taken.swap(m_pending);
    m_pendingCount = 0;
  }
  if (taken.empty()) return;
  for (const auto& [queue, body] : MessagesOf(taken)) {
    Print("DEBUG: amqp_basic_publish sending one package, body:\r\n");
    Print(body);
    Print("\r\n");
    if (Publish(queue, body, true)) continue;
    Print("publish failed\n");
    CloseConnection();
    Connect();
    // The retry goes without properties; a message it cannot deliver either is lost.
    if (!Publish(queue, body, false)) {
      Print("publish failed, command message to " + queue + " lost:\n" + body);
    }
  }
}

unsigned CRabbitMQPublisher::ThreadFuncPublish(CRabbitMQPublisher* publisher) {
  try {
    publisher->Connect();
    while (!publisher->m_thread.StopRequested()) {
      publisher->PublishCycle();
      publisher->m_thread.SleepFor(g_cyclePeriodMs.load());
    }
  } catch (const std::exception& e) {
    Print(std::string("ERROR: command publisher stopped: ") + e.what() + "\r\n");
  }
  return 0;
}

}  // namespace qorlogic
