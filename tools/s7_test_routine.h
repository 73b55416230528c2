#pragma once
// The run of qorS7Test: reads its orders from the input section of config.ini, connects (with the
// given rack and slot, or by trying the pairs), writes one value when asked, reads the point the
// given number of times and leaves every result in the output section.
#include <functional>
#include <memory>
#include <string>

namespace tools {

// The operations on one controller that a run uses; PlcOperations is the real one.
class IPlcOperations {
 public:
  virtual ~IPlcOperations() = default;
  virtual bool ConnectPlc(const std::wstring& ip, int rack, int slot) = 0;
  virtual bool WritePlcPoint(double value, const std::wstring& address) = 0;
  virtual bool ReadPLCData(const std::wstring& address, double& value) = 0;
  // Releases the connection (also done when the object ends).
  virtual void DisconnectPlc() = 0;
};

// Tries rack 0 to 3, each with slot 3 down to 0; the first pair that connects is returned.
bool AutoConnectPlc(IPlcOperations& plc, const std::wstring& ip, int& rack, int& slot);

struct S7TestEnvironment {
  std::string configPath;
  // Makes the operations for the point type of the input section.
  std::function<std::unique_ptr<IPlcOperations>(const std::wstring& pointType)> makePlc;
  // The pause after each good read, in milliseconds.
  std::function<void(int ms)> pause;
};

// One whole run; returns the exit code (0).
int RunS7Test(const S7TestEnvironment& environment);

// The program: config.ini beside it, the controller over ISO-on-TCP, real pauses.
int S7TestMain();

}  // namespace tools
