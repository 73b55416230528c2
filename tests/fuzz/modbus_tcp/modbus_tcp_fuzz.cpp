// Bytes from a Modbus TCP device through the TCP master's reply parser (OnCommunication) while one
// of its read requests is outstanding, then through its value set; the same bytes also go through
// the stream assembler and the frame decoder alone, whose results are checked against the bytes.
//
// The master has no socket: its requests fail to send (without the pause) but leave the request
// state the parser reads. The first input byte picks the request, the second the block sizes the
// transport hands over; the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "dataengine/fieldbus/modbus_tcp_ctrl.h"
#include "dataengine/fieldbus/modbus_tcp_frames.h"
#include "platform/console/console.h"
#include "tests/fuzz/modbus_fuzz_support.h"

namespace {

DataPointEntry Point(const wchar_t* name, const wchar_t* station, const wchar_t* address, const wchar_t* function,
                     const wchar_t* type, const wchar_t* count) {
  return modbusfuzz::Point(name, station, address, function, type, count, L"127.0.0.1");
}

struct Request {
  int station;
  int first;
  int last;
  int function;
};

constexpr Request kRequests[] = {
    {1, 40001, 40002, 3}, {1, 10, 11, 3}, {1, 1, 10, 1}, {1, 3, 3, 2}, {1, 5, 5, 4}, {1, 19, 20, 3}, {2, 1, 1, 3},
};

CModbusTcpCtrl& Master() {
  static CModbusTcpCtrl* master = [] {
    platform::console::SetEnabled(false);
    CTcpIpComm::SetPausesForTesting(-1, -1);
    auto* m = new CModbusTcpCtrl();
    m->SetAddress("127.0.0.1", 502);
    m->SetPrecision(2);
    m->SetPointList({Point(L"a", L"1", L"40001", L"3", L"3", L"2"), Point(L"r10", L"1", L"10", L"3", L"1", L""),
                     Point(L"r11", L"1", L"11", L"23", L"2", L"3"), Point(L"c1", L"1", L"1", L"1", L"1", L""),
                     Point(L"c2", L"1", L"2", L"5", L"1", L""), Point(L"c10", L"1", L"10", L"15", L"1", L""),
                     Point(L"d3", L"1", L"3", L"2", L"1", L""), Point(L"in", L"1", L"5", L"4", L"1", L""),
                     Point(L"text", L"1", L"19", L"3", L"10", L"2"), Point(L"other", L"2", L"1", L"3", L"0", L"")});
    m->BuildModbusReadGroups();
    return m;
  }();
  return *master;
}

// The assembler and the decoder alone: every frame lies within what was fed, every decoded data
// range within its frame.
void CheckFrames(const uint8_t* data, size_t size, std::size_t block) {
  ModbusTcpStream stream;
  std::vector<unsigned char> frame;
  std::size_t fed = 0;
  for (std::size_t at = 0; at < size;) {
    const std::size_t count = block == 0 ? size - at : std::min(block, size - at);
    const std::vector<unsigned char> piece(data + at, data + at + count);
    stream.Feed(piece.data(), piece.size());
    fed += count;
    at += count;
    while (stream.Next(frame)) {
      FUZZ_CHECK(frame.size() >= 8 && frame.size() <= kModbusTcpMaxFrameBytes);
      FUZZ_CHECK(frame.size() == ((static_cast<std::size_t>(frame[4]) << 8) | frame[5]) + 6u);
      ModbusTcpReply reply;
      if (!DecodeModbusTcpReply(frame.data(), frame.size(), reply)) continue;
      FUZZ_CHECK(reply.station == frame[6] && reply.function == frame[7]);
      if (reply.data != nullptr) {
        FUZZ_CHECK(reply.data >= frame.data() + 9);
        FUZZ_CHECK(reply.data + reply.dataBytes <= frame.data() + frame.size());
      } else {
        FUZZ_CHECK(reply.dataBytes == 0);
      }
    }
    // What stays buffered is less than one frame.
    FUZZ_CHECK(stream.Buffered() < kModbusTcpMaxFrameBytes);
  }
  FUZZ_CHECK(fed == size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  CModbusTcpCtrl& master = Master();
  const Request& request = kRequests[data[0] % (sizeof kRequests / sizeof kRequests[0])];
  const std::size_t block = data[1] % 17;  // 0: the whole rest at once
  CheckFrames(data + 2, size - 2, block);

  const std::size_t entryCount = master.GetRegisterEntries().size();
  int error = 0;
  FUZZ_CHECK(!master.SendReadCmd(request.station, request.first, request.last, request.function, error));
  for (std::size_t at = 2; at < size;) {
    const std::size_t count = block == 0 ? size - at : std::min(block, size - at);
    const std::vector<unsigned char> piece(data + at, data + at + count);
    master.OnCommunication(piece.data(), static_cast<unsigned long>(piece.size()));
    at += count;
  }
  const std::vector<DataPointEntry> entries = master.GetRegisterEntries();
  FUZZ_CHECK(entries.size() == entryCount);
  for (const DataPointEntry& entry : entries) {
    const int function = ModbusReadFunction(ModbusConfiguredFunction(entry));
    // A coil or discrete input holds one bit.
    if (function == 1 || function == 2) FUZZ_CHECK(entry.rawWord <= 1);
  }
  DriverValueSet values;
  master.GetValueSet(values);
  FUZZ_CHECK(!values.empty());
  return 0;
}
