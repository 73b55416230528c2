#pragma once
// The logic engine's MySQL session: the shared session with this program's settings: one attempt
// per connect, never with another account, the database name checked before any attempt, and a
// daily error log of its own (log/qorlogic_mysql_err_Y_MM_DD.log beside the program, code page 936).
// The access objects derive from it and add their own statement lock.
#include <string>

#include "common/db/database_session.h"

namespace qorlogic {

class CDatabaseSeesion : public ::CDatabaseSeesion {
 public:
  // Client options before any connect: automatic reconnect, 20 s connect/read/write time-outs,
  // character set utf8. Not connected. A failed attempt waits 3 s (the stop flag ends it early);
  // a database name that is not a plain identifier is refused with a console line and no attempt.
  CDatabaseSeesion();

  // "`db`." for statements that name a table of the connection's database ("" without one).
  std::string DatabasePrefix() const;

  // Milliseconds waited after a failed attempt of the logic engine's sessions (3000; tests shorten it).
  static void SetRetryPauseMsForTesting(int ms);
  // The connect time-out of the following attempts in seconds (20 by default).
  void SetConnectTimeoutSeconds(unsigned seconds) {
    SetTimeouts(seconds, m_readTimeoutSeconds, m_writeTimeoutSeconds, m_autoReconnect);
  }
};

}  // namespace qorlogic
