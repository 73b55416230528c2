#pragma once
// The receive state of one file transfer of the DTU sender (update file or lost file). Used only
// inside the sender, under its command-row lock.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "dataengine/remote/dtu_sender.h"

struct CDTUSender::FileTransfer {
  static constexpr std::size_t kSlotBytes = 4096;

  FileTransfer() : slots(static_cast<std::size_t>(kSlots) * kSlotBytes, 0) {}

  char* Slot(int32_t number) { return slots.data() + static_cast<std::size_t>(number) * kSlotBytes; }
  // Stores a package in its slot (zeroed first); a package received twice counts once.
  void Store(int32_t number, std::string_view data) {
    std::memset(Slot(number), 0, kSlotBytes);
    std::memcpy(Slot(number), data.data(), data.size());
    if (flags[number] != 1) {
      flags[number] = 1;
      ++received;
    }
  }
  // Whether every package the file is written from (numbers 0 to expected - 1) arrived in this
  // transfer: a slot is never taken from an earlier transfer. A missing number gets flag 0, so
  // that it is reported as lost.
  bool Complete() {
    bool complete = true;
    for (int32_t number = 0; number < expected; ++number) {
      if (flags[number] != 1) complete = false;
    }
    return complete;
  }
  // Clears the name, counts and received flags (the slots stay until overwritten).
  void Reset() {
    name.clear();
    expected = 0;
    received = 0;
    lastLength = 0;
    flags.clear();
  }

  std::string name;
  int32_t expected = 0;
  int32_t received = 0;
  uint32_t lastLength = 0;
  std::map<int32_t, int> flags;  // package number -> 0 missing, 1 received
  bool lost = false;
  std::string lastExtracted;
  std::vector<char> slots;
};
