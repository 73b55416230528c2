#pragma once
// Helpers of the message-queue and Redis tests: child processes stopped by PID, a TCP peer that
// accepts and then stays silent or hangs up, an independent AMQP client on rabbitmq-c, and a
// command sink with a point table.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/point/data_point_manager.h"
#include "dataengine/core/messaging/command_sink.h"
#include "tests/support/mq_peers.h"


namespace mqtest {

// A point table holding virtual points of these names (its log folder in a scratch folder).
std::unique_ptr<CDataPointManager> MakePointTable(const std::vector<std::wstring>& names);

// The consumer's owner in tests: records every command handed over.
class CFakeCommandSink : public ICommandSink {
 public:
  struct Call {
    std::string operation;  // "vpoint" or "modbus"
    Zaftdatalink::CRealTimeDataEntry command;
  };

  void ChangeValue_VPoint(std::vector<Zaftdatalink::CRealTimeDataEntry>& commands, std::wstring& result) override;
  void ChangeValue_Modbus(std::vector<Zaftdatalink::CRealTimeDataEntry>& commands, std::wstring& result) override;

  // Waits up to timeoutMs until at least count commands have arrived.
  bool WaitForCommands(size_t count, int timeoutMs);
  std::vector<Call> Calls();
  size_t HandOvers();  // number of ChangeValue calls

 private:
  void Record(const char* operation, std::vector<Zaftdatalink::CRealTimeDataEntry>& commands);

  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<Call> m_calls;
  size_t m_handOvers = 0;
};

}  // namespace mqtest
