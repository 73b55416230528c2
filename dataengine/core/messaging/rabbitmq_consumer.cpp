#include "dataengine/core/messaging/rabbitmq_consumer.h"

#include <amqp.h>
#include <json/json.h>
#include <sys/time.h>

#include <charconv>
#include <memory>
#include <vector>

#include "common/tools/text_functions.h"
#include "platform/console/console.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "platform/json/guarded_json.h"

namespace {

constexpr int kPrefetchCount = 200;
constexpr int kReceiveWaitSeconds = 5;
constexpr int kFailuresBeforeReconnect = 10;
constexpr int kAckBatch = 50;
constexpr int kLastPackageNumber = 99999;
// Bound of the graceful end after a stop; beyond it every socket wait of the thread is cut.
constexpr int kStopGraceMs = 3000;

void Print(const std::string& text) { platform::console::WriteNarrow(text); }

// The value text of one member, or false when the value is no command value. Numbers are read as
// the engine always has: an integer that fits 32 bits signed as it stands; a fraction, an exponent
// or an integer beyond 32 bits unsigned with 15 significant digits; the integers in between, like
// booleans, arrays, objects and null, are refused.
bool CommandValueText(const Json::Value& value, std::string& out) {
  switch (value.type()) {
    case Json::stringValue:
      out = value.asString();
      return true;
    case Json::intValue:
    case Json::uintValue:
      if (value.isInt()) {
        out = std::to_string(value.asInt());
        return true;
      }
      if (value.isUInt()) return false;
      [[fallthrough]];
    case Json::realValue: {
      char buf[64];
      auto res = std::to_chars(buf, buf + sizeof(buf), value.asDouble(), std::chars_format::general, 15);
      if (res.ec != std::errc()) return false;
      out.assign(buf, res.ptr);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

CRabbitMQConsumer::CRabbitMQConsumer(ICommandSink& owner, const CDataPointManager& pointTable, std::wstring kind,
                                     BrokerSettings settings)
    : CRabbitMQLink(std::move(settings)), m_owner(owner), m_pointTable(pointTable), m_kind(std::move(kind)) {
  m_queue = platform::text::WideToUtf8(m_kind) + "_point_command";
}

CRabbitMQConsumer::~CRabbitMQConsumer() { Stop(); }

bool CRabbitMQConsumer::Start() {
  // A stopped object stays stopped: its sockets are shut down for good.
  if (m_thread.joinable() || m_stopEvent.IsSet()) return false;
  try {
    m_thread = std::thread([this] {
      try {
        ThreadFunc_ConsumingRabbitMQ();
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

void CRabbitMQConsumer::SignalStop() {
  m_stopEvent.Set();
  InterruptReads();
}

void CRabbitMQConsumer::Stop() {
  SignalStop();
  if (!m_thread.joinable()) return;
  if (m_thread.get_id() == std::this_thread::get_id()) {
    m_thread.detach();
    return;
  }
  if (!m_ended.Wait(kStopGraceMs)) Abort();
  m_thread.join();
}

void CRabbitMQConsumer::BeginWindow() { m_windowStartMs = platform::time::TickMs(); }

int CRabbitMQConsumer::AcknowledgeUpTo(uint64_t deliveryTag) {
  if (!ChannelOpen()) return AMQP_STATUS_SOCKET_CLOSED;
  return amqp_basic_ack(Connection(), static_cast<amqp_channel_t>(Channel()), deliveryTag, /*multiple*/ 1);
}

void CRabbitMQConsumer::StartConsuming() {
  amqp_rpc_reply_t reply{};
  if (ChannelOpen()) {
    amqp_basic_consume(Connection(), static_cast<amqp_channel_t>(Channel()), amqp_cstring_bytes(m_queue.c_str()),
                       amqp_empty_bytes, /*no_local*/ 0, /*no_ack*/ 0, /*exclusive*/ 0, amqp_empty_table);
    reply = amqp_get_rpc_reply(Connection());
  } else {
    // What the library answers on a connection whose socket never opened.
    reply.reply_type = AMQP_RESPONSE_LIBRARY_EXCEPTION;
    reply.library_error = AMQP_STATUS_SOCKET_CLOSED;
  }
  ReportAmqpError(reply);
  m_consuming = reply.reply_type == AMQP_RESPONSE_NORMAL;
  if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    MarkChannelClosed();
  }
  Print(platform::text::Format("Waiting for messages from queue: %s\n", m_queue.c_str()));
}

void CRabbitMQConsumer::ThreadFunc_ConsumingRabbitMQ() {
  const std::string kind = platform::text::WideToUtf8(m_kind);
  Print("INFO: Start Consume Message Queue:" + m_queue + "\r\n");
  Connect(false);
  if (ChannelOpen()) {
    amqp_basic_qos(Connection(), static_cast<amqp_channel_t>(Channel()), /*prefetch_size*/ 0, kPrefetchCount,
                   /*global*/ 0);
  }
  StartConsuming();
  BeginWindow();
  int failures = 0;

  for (;;) {
    if (m_stopEvent.IsSet()) {
      CloseConnection();
      return;
    }
    bool libraryError = false;
    int libraryCode = 0;
    if (ChannelOpen() && m_consuming) {
      amqp_maybe_release_buffers(Connection());
      amqp_envelope_t envelope{};
      timeval wait{kReceiveWaitSeconds, 0};
      const amqp_rpc_reply_t reply = amqp_consume_message(Connection(), &envelope, &wait, 0);
      if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && reply.library_error == AMQP_STATUS_TIMEOUT) {
        continue;  // no message within the wait: no failure
      }
      if (reply.reply_type == AMQP_RESPONSE_NORMAL) {
        failures = 0;
        if (envelope.message.body.len == 0 || envelope.message.body.bytes == nullptr) {
          Print("ERROR: message body len=0 or bytes=NULL, ignored\n");
        } else {
          HandleMessage(std::string_view(static_cast<const char*>(envelope.message.body.bytes),
                                         envelope.message.body.len),
                        envelope.delivery_tag);
        }
        amqp_destroy_envelope(&envelope);
        continue;
      }
      if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
        libraryError = true;
        libraryCode = reply.library_error;
      }
    } else if (!LoggedIn()) {
      // What the library reports for a receive on a connection that never opened.
      libraryError = true;
      libraryCode = AMQP_STATUS_SOCKET_CLOSED;
    }
    // A consume request the broker refused (for instance a queue that does not exist yet) would
    // otherwise leave the thread waiting on a channel that never delivers; it counts as a failed
    // receive, so the reconnect rule applies.

    if (m_stopEvent.IsSet()) continue;  // the stop cut the wait short: nothing to report
    Print(platform::text::Format("ThreadFunc_ConsumingRabbitMQ_%s Consume message failed.\n", kind.c_str()));
    if (libraryError) {
      Print(platform::text::Format("ERROR in ThreadFunc_ConsumingRabbitMQ_%s Library error:%s.\n", kind.c_str(),
                                   amqp_error_string2(libraryCode)));
    }
    if (++failures >= kFailuresBeforeReconnect) {
      Print(platform::text::Format("ThreadFunc_ConsumingRabbitMQ_%s Init Connect again.\n", kind.c_str()));
      CloseConnection();
      if (Connect(false)) {
        StartConsuming();
      } else {
        m_consuming = false;
      }
      failures = 0;
    }
    m_stopEvent.Wait(m_failurePauseMs);
  }
}

void CRabbitMQConsumer::HandleMessage(std::string_view body, uint64_t deliveryTag) {
  m_packageNumber = m_packageNumber >= kLastPackageNumber ? 0 : m_packageNumber + 1;
  ++m_unacknowledged;
  Print(platform::text::Format("Recv MessageQue Command(Package %d, length:%d) \r\n", m_packageNumber,
                               static_cast<int>(body.size())));

  if (m_unacknowledged >= kAckBatch) {
    // One acknowledgement with "multiple" covers every earlier delivery on the channel, dropped
    // and malformed ones included.
    try {
      const int rc = AcknowledgeUpTo(deliveryTag);
      if (rc < 0) Print(platform::text::Format("Batch ACK failed: %s\n", amqp_error_string2(rc)));
    } catch (...) {
      Print("ERROR in amqp_basic_ack: Exception occured");
    }
    m_unacknowledged = 0;
  }

  // The window runs on the steady clock, so setting the wall clock back cannot stretch it.
  const int64_t elapsedMs = platform::time::TickMs() - m_windowStartMs;
  const int64_t elapsedSeconds = (elapsedMs + 500) / 1000;
  if (elapsedSeconds * 1000 < m_startWindowMs) {
    Print("Recv command from message queue but ignored for starting < 10 seconds.\n\n");
    return;
  }

  Json::Value root;
  std::string refusal;
  if (!platform::json::Parse(body, root, &refusal)) {
    Print(platform::json::IsMalformed(refusal) ? std::string("ERROR in Message from queue: body is not json format\r\n")
                                               : "ERROR in Message from queue: body refused (" + refusal + ")\r\n");
    return;
  }
  if (!root.isObject() && !root.isNull()) {
    Print("ERROR in Recv command from message queue: not json\r\n");
    return;
  }

  const platform::time::SystemTime now = platform::time::LocalNow();
  std::vector<Zaftdatalink::CRealTimeDataEntry> commands;
  std::string valueText;
  std::wstring wideName;
  for (auto it = root.begin(); it != root.end(); ++it) {
    const std::string name = it.name();
    if (!CommandValueText(*it, valueText)) {
      Print("ERROR in Message from queue: value is not string\r\n");
      continue;
    }
    Utf8StringToWide(name, wideName);
    const DataPointEntry entry = m_pointTable.GetEntry(wideName);
    if (entry.GetPointName().empty()) {
      Print(platform::text::Format("Recv MessageQue Command, But Point Name Not Exist, ignored:%s->%s\r\n",
                                   name.c_str(), valueText.c_str()));
      continue;
    }
    Zaftdatalink::CRealTimeDataEntry command;
    command.m_time = now;
    command.m_name = name;
    Utf8StringToWide(valueText, command.m_value);
    commands.push_back(std::move(command));
    if (entry.GetPointName() == L"test01") {
      Print(platform::text::Format("Recv MessageQue Command, Sending:%s->%s\r\n", name.c_str(), valueText.c_str()));
    }
  }

  if (commands.empty()) return;
  std::wstring result;
  if (m_kind == L"vpoint") {
    m_owner.ChangeValue_VPoint(commands, result);
  } else if (m_kind == L"modbus") {
    m_owner.ChangeValue_Modbus(commands, result);
  }
}
