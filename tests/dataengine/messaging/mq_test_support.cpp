/*
 * Gives the messaging tests a point table and a command sink whose two ChangeValue entry points
 * feed one locked record, so that a test thread can block until enough commands came in and then
 * read a copy of them.
 */
#include "tests/dataengine/messaging/mq_test_support.h"

#include "platform/files/files.h"
#include "tests/support/test_env.h"

namespace mqtest {

// ---- point table and CFakeCommandSink

std::unique_ptr<CDataPointManager> MakePointTable(const std::vector<std::wstring>& names) {
  platform::files::SetProgramFolderForTesting(testenv::ScratchDir("mq_point_table").string());
  auto table = std::make_unique<CDataPointManager>();
  for (const std::wstring& name : names) table->AddVPoint(name);
  return table;
}

void CFakeCommandSink::ChangeValue_VPoint(std::vector<Zaftdatalink::CRealTimeDataEntry>& commands,
                                          std::wstring& result) {
  result.clear();
  Record("vpoint", commands);
}

void CFakeCommandSink::ChangeValue_Modbus(std::vector<Zaftdatalink::CRealTimeDataEntry>& commands,
                                          std::wstring& result) {
  result.clear();
  Record("modbus", commands);
}

void CFakeCommandSink::Record(const char* operation, std::vector<Zaftdatalink::CRealTimeDataEntry>& commands) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    for (const Zaftdatalink::CRealTimeDataEntry& c : commands) m_calls.push_back({operation, c});
    // Goes up once per call, however many commands the call carried, so a test can tell one batch
    // of seven from seven batches of one.
    ++m_handOvers;
  }
  m_changed.notify_all();
}

bool CFakeCommandSink::WaitForCommands(size_t count, int timeoutMs) {
  std::unique_lock<std::mutex> guard(m_lock);
  // The condition is checked before the first sleep, so commands that came in before this call
  // count as well. On a timeout the result is whether the count is reached by then.
  return m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return m_calls.size() >= count; });
}

std::vector<CFakeCommandSink::Call> CFakeCommandSink::Calls() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_calls;
}

size_t CFakeCommandSink::HandOvers() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_handOvers;
}

}  // namespace mqtest
