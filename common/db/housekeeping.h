#pragma once
// The two housekeeping jobs of the data engine, run on one common access object (the data-access
// facade's) from the main loop: the monthly warning archive and the repair of missing midnight rows
// of the history tables. Blocking; each statement holds the object's lock, so warnings may be
// raised between the statements of a job.
namespace Zaftdatalink {

class CCommonDBAccess;

// Moves every warning row from the 3650 days before the current month into the archive table of
// its month, with every column, one month per transaction. False when a table cannot be created,
// the months cannot be read or a move fails; the months moved before stay moved and the rest stay
// in warningrecord for the next run.
bool CheckAndSaveWarningRecord(CCommonDBAccess& access);

// Writes the last values of the day before into the day, minute and hour history tables that lack
// their midnight rows (today, yesterday, the day before yesterday; the hour table's row at the
// first of the month), printing a line for each repair. Always true.
bool CheckAndRepairHistoryDataTableHealthy(CCommonDBAccess& access);

}  // namespace Zaftdatalink
