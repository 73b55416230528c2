// Bytes from an FC-protocol drive through the reader's decoders: the telegram check, the stream
// cutter that puts split replies together and takes several from one block, and the driver's
// receive path (reply by address into every point of the drive, with each point's conversion).
//
// Input: one byte that picks the block sizes, then the stream.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dataengine/fieldbus/fc_telegrams.h"
#include "dataengine/fieldbus/fcbus_tcp_ctrl.h"
#include "tests/fuzz/fieldbus_check.h"

namespace {

std::vector<DataPointEntry> Points() {
  std::vector<DataPointEntry> points;
  const wchar_t* conversions[] = {L"", L"0.1", L"x/0", L"-"};
  for (int address = 0; address < 4; ++address) {
    DataPointEntry point;
    point.name = L"drive" + std::to_wstring(address);
    point.param3 = std::to_wstring(address);
    point.param4 = conversions[address];
    points.push_back(point);
  }
  return points;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fieldbusfuzz::Input input;
  if (!fieldbusfuzz::Split(data, size, 0, input)) return 0;

  FCTelegramStream cutter;
  std::size_t taken = 0;
  fieldbusfuzz::ForEachBlock(input.mode, input.stream, input.length, [&](const uint8_t* block, std::size_t count) {
    cutter.Feed(block, count);
    FCReply reply;
    while (cutter.Next(reply)) ++taken;
    // Only the start of one telegram waits for its rest.
    FUZZ_CHECK(cutter.Held() < kFCLongTelegramBytes);
  });
  FUZZ_CHECK(taken <= input.length / kFCShortTelegramBytes);

  // The whole input as one block: exactly one telegram or none.
  std::vector<uint8_t> whole(input.stream, input.stream + input.length);
  FCReply reply;
  if (DecodeFCTelegram(whole.data(), whole.size(), reply)) {
    FUZZ_CHECK(whole.size() == kFCShortTelegramBytes || whole.size() == kFCLongTelegramBytes);
    FUZZ_CHECK(reply.address == whole[2]);
  }

  static const std::vector<DataPointEntry> points = Points();
  CFCBusTcpCtrl driver;
  driver.SetPointList(points);
  bool updated = false;
  fieldbusfuzz::ForEachBlock(input.mode, input.stream, input.length, [&](const uint8_t* block, std::size_t count) {
    updated = driver.OnCommunication(block, count) || updated;
  });
  DriverValueSet values;
  driver.GetValueSet(values);
  FUZZ_CHECK(values.size() <= points.size() + 1);
  FUZZ_CHECK(updated || values.size() == 1);
  return 0;
}
