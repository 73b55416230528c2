#pragma once
// The frame of every access object: a session plus its statement lock. Each table method holds the
// lock from its first call on the connection until its result set has been read and freed, so one
// connection never carries two statements at once. The lock is recursive.
#include "common/db/database_session.h"
#include "platform/sync/mutex.h"

class CDBAccessBase : public CDatabaseSeesion {
 public:
  Project::Tools::Mutex& GetStatementLock() { return m_lock; }

 protected:
  Project::Tools::Mutex m_lock;
};
