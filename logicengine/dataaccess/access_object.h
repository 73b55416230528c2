#pragma once
// What the logic engine's three access objects share: the session, the object's own lock (held by
// every statement from start to return; lock order: object, then session) and the helpers with which
// statements are built: UTF-8 texts escaped on the connection, the connection's database as a quoted
// prefix, date-time texts both ways.
#include <map>
#include <string>
#include <vector>

#include "logicengine/dataaccess/database_session.h"
#include "platform/sync/mutex.h"
#include "platform/time/system_time.h"

namespace qorlogic::Zaftdatalink {

class CAccessObject : public CDatabaseSeesion {
 public:
  // The current values of the named points of realtimedata_input (names and values UTF-8 as
  // stored). An empty list, a failed statement or no row: false and out untouched; otherwise out is
  // replaced and true.
  bool ReadRealTimeData_InputByNames(const std::vector<std::string>& names, std::map<std::string, std::string>& out);

  // "%04d-%02d-%02d %02d:%02d:%02d".
  static std::string TimeText(const SystemTime& time);
  // A date-time column; the zero time when the text does not parse.
  static SystemTime ParseTimeColumn(const std::string& text);

 protected:
  // A UTF-8 text, or a wide text converted to UTF-8, escaped on this connection.
  std::string Escaped(const std::string& utf8) { return EscapeString(utf8); }
  std::string Escaped(const std::wstring& text);
  // Logs the last error of the connection under context.
  void LogLastError(const char* context) { LogError(context, GetLastError()); }

  mutable Project::Tools::Mutex m_objectLock;
};

}  // namespace qorlogic::Zaftdatalink
