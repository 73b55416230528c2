/*
 * Stamps new send items and zeroes the receive blocks.
 */
#include "common/db/dtu_records.h"

#include "platform/time/clock.h"

DTUSendInfo::DTUSendInfo() : time(platform::time::LocalNow()) {}

DTUServerCmdInfo::DTUServerCmdInfo() { data.fill(0); }
