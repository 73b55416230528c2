#include "logicengine/dataaccess/database_session.h"

#include <atomic>

namespace qorlogic {

namespace {

constexpr int kConnectAttempts = 1;
std::atomic<int> g_retryPauseMs{3000};

}  // namespace

CDatabaseSeesion::CDatabaseSeesion() {
  SetConnectPolicy(kConnectAttempts, false, false);
  SetAdminFallbackForbidden(true);
  SetDatabaseNameCheck(true);
  SetErrorFiles(L"qorlogic_mysql_err", L"qorlogic_mysql_err", L"...\r\n", true);
  SetRetryPauseSource(&g_retryPauseMs);
}

std::string CDatabaseSeesion::DatabasePrefix() const {
  const std::string database = GetDatabaseName();
  // The name was checked at connect, so quoting doubles no backtick.
  return database.empty() ? std::string() : QuoteIdentifier(database) + ".";
}

void CDatabaseSeesion::SetRetryPauseMsForTesting(int ms) { g_retryPauseMs.store(ms < 0 ? 0 : ms); }

}  // namespace qorlogic
