#pragma once
// The IEC 104 station simulator (tests/peers/iec104_station.py) and small helpers of the master
// tests: point records and the value set read as a map.
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/point/data_point_entry.h"
#include "dataengine/transport/com_base.h"
#include "tests/dataengine/remote/iocp_peer.h"

namespace iec104test {

using Station = iocppeer::CIocpPeer;

// "first:value,..." for count consecutive addresses with values first, first + 1, ...
std::string PointsArg(int firstAddress, int count, double firstValue);

DataPointEntry MeasuredPoint(const std::wstring& name, int address, const std::wstring& divisor = L"",
                             const std::wstring& group = L"6");

std::map<std::wstring, std::wstring> ToMap(const DriverValueSet& values);

// Polls the value set until the point has the value text, or the time is up.
template <class Driver>
bool WaitForValue(Driver& driver, const std::wstring& name, const std::wstring& text, int timeoutMs = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  do {
    DriverValueSet values;
    driver.GetValueSet(values);
    const auto map = ToMap(values);
    const auto found = map.find(name);
    if (found != map.end() && found->second == text) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}


}  // namespace iec104test

