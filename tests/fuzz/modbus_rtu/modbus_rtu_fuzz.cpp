// Bytes from a serial line through the Modbus RTU master's reply parser (OnCommunication) while one
// of its requests is on the line, then through its value set.
//
// The master's port is a pseudo-terminal that nobody reads, so requests are placed as on a real
// line and nothing answers but the input. The first input byte picks the request on the line, the
// second the block sizes the transport hands over; the rest is the line's bytes.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "dataengine/fieldbus/modbus_groups.h"
#include "dataengine/fieldbus/modbus_rtu_ctrl.h"
#include "platform/console/console.h"
#include "tests/fuzz/modbus_fuzz_support.h"

namespace {

constexpr int kComPort = 7;

DataPointEntry Point(const wchar_t* name, const wchar_t* station, const wchar_t* address, const wchar_t* function,
                     const wchar_t* type, const wchar_t* count) {
  return modbusfuzz::Point(name, station, address, function, type, count, L"COM7");
}

// A request the master can have on the line: a read (first..last) or a single write.
struct Request {
  bool write;
  int station;
  int first;
  int last;  // reads; a write's value otherwise
  int function;
};

constexpr Request kRequests[] = {
    {false, 1, 1, 2, 3},       // holding registers 1-2
    {false, 1, 1, 3, 1},       // coils 1-3
    {false, 1, 3, 3, 3},       // one register of a single-address pass
    {false, 1, 5, 5, 4},       // an input register
    {false, 1, 19, 20, 3},     // a text
    {true, 1, 1, 0x1234, 6},   // register write
    {true, 1, 2, 1, 5},        // coil write
    {true, 1, 23, 7, 16},      // single register written with 16
};

CModbusRTUCtrl& Master() {
  static CModbusRTUCtrl* master = [] {
    platform::console::SetEnabled(false);
    const int fd = ::posix_openpt(O_RDWR | O_NOCTTY);
    FUZZ_CHECK(fd >= 0 && ::grantpt(fd) == 0 && ::unlockpt(fd) == 0);
    const std::string device = ::ptsname(fd);
    char folder[] = "/tmp/modbus_rtu_fuzz_XXXXXX";
    FUZZ_CHECK(::mkdtemp(folder) != nullptr);
    const std::string ini = std::string(folder) + "/qorcore.ini";
    std::ofstream(ini) << "[serial]\nCOM" << kComPort << "=" << device << "\n";
    auto* m = new CModbusRTUCtrl();
    m->SetSettingsPath(ini);
    m->SetComPort(kComPort);
    m->SetPrecision(2);
    m->SetPointList({Point(L"r1", L"1", L"1", L"3", L"1", L""), Point(L"r2", L"1", L"2", L"3", L"3", L"2"),
                     Point(L"bit", L"1", L"2", L"3", L"2", L"4"), Point(L"c1", L"1", L"1", L"1", L"1", L""),
                     Point(L"c2", L"1", L"2", L"5", L"1", L""), Point(L"c3", L"1", L"3", L"15", L"1", L""),
                     Point(L"in", L"1", L"5", L"4", L"1", L""), Point(L"text", L"1", L"19", L"3", L"9", L"2"),
                     Point(L"u32", L"1", L"23", L"16", L"11", L""), Point(L"other", L"2", L"1", L"3", L"0", L"")});
    m->BuildReadGroups();
    FUZZ_CHECK(m->OpenPort(kComPort, 9600, 'N') == 1);
    return m;
  }();
  return *master;
}

bool Changed(const DataPointEntry& before, const DataPointEntry& after) {
  return before.rawWord != after.rawWord || before.failCount != after.failCount;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  CModbusRTUCtrl& master = Master();
  const Request& request = kRequests[data[0] % (sizeof kRequests / sizeof kRequests[0])];
  const std::size_t block = data[1] % 17;  // 0: the whole rest at once
  const std::vector<DataPointEntry> before = master.GetRegisterEntries();
  if (request.write) {
    FUZZ_CHECK(master.SendWriteCmd(request.station, request.first, request.last, request.function));
  } else {
    FUZZ_CHECK(master.SendReadCmd(request.station, request.first, request.last, request.function));
  }
  int answers = 0;
  for (std::size_t at = 2; at < size;) {
    const std::size_t count = block == 0 ? size - at : std::min(block, size - at);
    // An exact-size copy of each block, so that a read past it is a read past an allocation.
    const std::vector<unsigned char> piece(data + at, data + at + count);
    if (master.OnCommunication(piece.data(), static_cast<unsigned long>(piece.size()))) ++answers;
    at += count;
  }
  // A request is answered once; later frames, late or repeated, are no answer.
  FUZZ_CHECK(answers <= 1);

  const std::vector<DataPointEntry> after = master.GetRegisterEntries();
  FUZZ_CHECK(after.size() == before.size());
  const int last = request.write ? request.first : request.last;
  const int readFunction = ModbusReadFunction(request.function);
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (!Changed(before[i], after[i])) continue;
    // Only the registers or coils of the request on the line take what the line brought.
    const int address = ModbusAddress(after[i]);
    FUZZ_CHECK(answers == 1);
    FUZZ_CHECK(ModbusStation(after[i]) == request.station);
    FUZZ_CHECK(address >= request.first && address <= last);
    const int entryFunction = ModbusReadFunction(ModbusConfiguredFunction(after[i]));
    FUZZ_CHECK(entryFunction == readFunction || request.write);
    if (entryFunction == 1 || entryFunction == 2) FUZZ_CHECK(after[i].rawWord <= 1);
  }
  DriverValueSet values;
  master.GetValueSet(values);
  FUZZ_CHECK(!values.empty());
  return 0;
}
