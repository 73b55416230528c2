#include "common/db/realtime_db_access.h"

namespace Zaftdatalink {

CRealTimeDBAccess::CRealTimeDBAccess() = default;
CRealTimeDBAccess::~CRealTimeDBAccess() = default;

}  // namespace Zaftdatalink
