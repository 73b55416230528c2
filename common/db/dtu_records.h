#pragma once
// Value records of the DTU link (the modem or TCP link to a remote centre): an item queued for
// sending, a block received from the centre, and one row of dtu_send_buffer. Plain values, copied
// as a whole; no locks.
#include <array>
#include <cstdint>
#include <string>

#include "platform/time/system_time.h"

// One item that the data-link manager queues for sending.
struct DTUSendInfo {
  // Local time from the process clock, empty content, type 0, extraText "-1".
  DTUSendInfo();

  SystemTime time;              // time of the event the item reports
  std::string content;          // the text to send
  int32_t type = 0;             // 1 warning, 2 warning operation, 9 user operation
  int32_t extra1 = 0;
  int32_t extra2 = 0;
  std::string extraText = "-1";
};

// One block received from the centre, queued for the DTU sender's command thread.
struct DTUServerCmdInfo {
  static constexpr std::size_t kDataSize = 4096;

  // All bytes zero, length 0. Copies always carry all kDataSize bytes, whatever length says.
  DTUServerCmdInfo();

  std::array<uint8_t, kDataSize> data;
  int32_t length = 0;  // number of valid bytes in data
};

// One row of dtu_send_buffer. Texts are narrow: content in code page 936 (stored as UTF-8);
// time ("YYYY-MM-DD hh:mm:ss") and filename are written as they are.
struct SaveRecordItem {
  std::string id = "0";  // not written: the table numbers its rows itself
  std::string time;
  std::string filename;
  int32_t subtype = 0;
  int32_t trycount = 0;
  std::string content;
};
