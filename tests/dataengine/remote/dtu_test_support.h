#pragma once
// Helpers of the DTU sender tests: a TCP sender with short pauses, the centre simulator's log read
// as frames, its outbox, and a bounded wait.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CDTUSender;
namespace Zaftdatalink {
class CCommonDBAccess;
}

namespace dtutest {

// A TCP-mode sender for 127.0.0.1:port with every pause shortened (not yet initialised).
std::unique_ptr<CDTUSender> MakeTcpSender(uint16_t port, Zaftdatalink::CCommonDBAccess* access = nullptr);
// The texts of the "frame …" lines of the centre's event log, in order.
std::vector<std::string> CentreFrames(const std::string& log);
// Queues a JSON list of actions for the centre; the name of the file ("sent <name>" follows).
std::string QueueCentreActions(const std::string& centreFolder, const std::string& actions);
// The statement that creates an empty unit01 table (15 text columns) in database.
std::string CreateUnit01Sql(const std::string& database);
bool Contains(const std::string& text, const std::string& part);
// Polls until condition holds; false after timeoutMs.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs);

}  // namespace dtutest
