#include "tools/plc_connection.h"

#include <cmath>
#include <limits>

#include "common/s7/s7_address.h"
#include "platform/console/console.h"
#include "platform/text/text.h"

namespace tools {

namespace s7 = platform::s7;
using platform::text::Format;
using platform::text::WideToUtf8;

namespace {

// libnodave's debug flag for connection set-up, kept for the record.
constexpr int kDebugConnect = 0x2000;
constexpr int kInterfaceMpi = 0;
constexpr int kSpeedCode = 2;
constexpr int64_t kInterfaceTimeoutUs = 5'000'000;
constexpr int kOpenTimeoutMs = 5000;
constexpr int kCommunicationTypeOp = 2;
constexpr int kConnectTries = 2;

void Print(const std::string& text) { platform::console::WriteNarrow(text); }

// Truncates toward zero without undefined behaviour: NaN gives 0, values beyond 64 bits saturate.
int64_t Truncated(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (value <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

bool Connect(PlcConnection& connection, int rack, int slot) {
  connection.interfaceHandle->SetTimeoutUs(kInterfaceTimeoutUs);
  connection.connectionHandle = std::make_unique<s7::S7Connection>(*connection.interfaceHandle, rack, rack, slot);
  connection.connectionHandle->SetCommunicationType(kCommunicationTypeOp);
  for (int attempt = 0; attempt < kConnectTries; ++attempt) {
    if (connection.connectionHandle->ConnectPlc() == s7::kOk) {
      Print("Success!\r\n");
      connection.connected = true;
      return true;
    }
    connection.connectionHandle->DisconnectPlc();
  }
  DisconnectPlc(connection);
  Print("Couldn't connect to PLC\n");
  return false;
}

}  // namespace

PlcConnection::~PlcConnection() { DisconnectPlc(*this); }

void DisconnectPlc(PlcConnection& connection) {
  connection.connected = false;
  if (connection.connectionHandle) connection.connectionHandle->DisconnectPlc();
  if (connection.interfaceHandle) connection.interfaceHandle->DisconnectAdapter();
  connection.connectionHandle.reset();
  connection.interfaceHandle.reset();
  // Every attempt opens its own socket; a controller has few connections to give.
  s7::CloseSocket(connection.socket);
  connection.socket = -1;
}

bool ConnectPlc(const std::wstring& ip, int rack, int slot, PlcConnection& connection) {
  s7::SetDebug(kDebugConnect);
  DisconnectPlc(connection);
  connection.socket = s7::OpenSocket(s7::kIsoTcpPort, WideToAnsi(ip), kOpenTimeoutMs);
  if (connection.socket < 0) {
    Print("错误:无法寻址连接到PLC" + WideToUtf8(ip) + "\r\n");
    return false;
  }
  connection.interfaceHandle =
      std::make_unique<s7::S7Interface>(connection.socket, "IF1", kInterfaceMpi, s7::kProtoIsoTcp, kSpeedCode);
  return Connect(connection, rack, slot);
}

bool ConnectPlcOver(std::unique_ptr<s7::IS7Link> link, int rack, int slot, PlcConnection& connection) {
  DisconnectPlc(connection);
  connection.interfaceHandle =
      std::make_unique<s7::S7Interface>(std::move(link), "IF1", kInterfaceMpi, s7::kProtoIsoTcp, kSpeedCode);
  return Connect(connection, rack, slot);
}

VARENUM GetPointDBPos(const std::wstring& address, int& dbNumber, int& byteOffset, int& bitNumber, int& area) {
  area = s7address::kAreaDB;
  dbNumber = 0;
  byteOffset = 0;
  bitNumber = 0;
  return s7address::GetPointDBPos(address, dbNumber, byteOffset, bitNumber, area, VT_NULL, VT_UI4);
}

ReadPlan PlanRead(const std::wstring& address, const std::wstring& pointType) {
  ReadPlan plan;
  plan.type = GetPointDBPos(address, plan.dbNumber, plan.byteOffset, plan.bitNumber, plan.area);
  static const std::pair<const wchar_t*, VARENUM> kOverrides[] = {
      {L"VT_R4", VT_R4},   {L"VT_I1", VT_I1},   {L"VT_UI1", VT_UI1}, {L"VT_BOOL", VT_BOOL}, {L"VT_I2", VT_I2},
      {L"VT_I4", VT_I4},   {L"VT_I8", VT_I8},   {L"VT_R8", VT_R8},   {L"VT_UI2", VT_UI2},   {L"VT_UI4", VT_UI4},
      {L"VT_UI8", VT_UI8}, {L"VT_INT", VT_INT}, {L"VT_UINT", VT_UINT},
  };
  for (const auto& [name, type] : kOverrides) {
    if (pointType == name) plan.type = type;
  }
  switch (plan.type) {
    case VT_BOOL:
      plan.bit = true;
      plan.bytes = 1;
      break;
    case VT_I1:
    case VT_UI1:
      plan.bytes = 1;
      break;
    case VT_I2:
    case VT_UI2:
    case VT_INT:
    case VT_UINT:
      plan.bytes = 2;
      break;
    case VT_I4:
    case VT_R4:
    case VT_UI4:
      plan.bytes = 4;
      break;
    case VT_R8:
    case VT_I8:
    case VT_UI8:
      plan.bytes = 8;
      break;
    default:
      break;
  }
  return plan;
}

WritePlan PlanWrite(const std::wstring& address, double value) {
  WritePlan plan;
  plan.type = GetPointDBPos(address, plan.dbNumber, plan.byteOffset, plan.bitNumber, plan.area);
  const uint64_t bits = static_cast<uint64_t>(Truncated(value));
  switch (plan.type) {
    case VT_I4:
    case VT_UI4:
      plan.data.resize(4);
      s7::Put32(plan.data.data(), static_cast<uint32_t>(bits));
      break;
    case VT_R4:
      plan.data.resize(4);
      s7::PutFloat(plan.data.data(), static_cast<float>(value));
      break;
    case VT_BOOL:
      plan.bit = true;
      plan.data = {static_cast<uint8_t>(bits)};
      break;
    case VT_I1:
    case VT_UI1:
      plan.data.resize(1);
      s7::Put8(plan.data.data(), static_cast<uint32_t>(bits));
      break;
    case VT_UI2:
    case VT_UINT:
    case VT_INT:
      plan.data.resize(2);
      s7::Put16(plan.data.data(), static_cast<uint32_t>(bits));
      break;
    default:
      break;
  }
  return plan;
}

bool WritePlcPoint(PlcConnection& connection, double value, const std::wstring& address) {
  if (!connection.connected || !connection.connectionHandle) return false;
  const WritePlan plan = PlanWrite(address, value);
  if (plan.data.empty()) return false;
  s7::S7Connection& plc = *connection.connectionHandle;
  const int code = plan.bit
                       ? plc.WriteBits(plan.area, plan.dbNumber, plan.byteOffset * 8 + plan.bitNumber, 1, plan.data.data())
                       : plc.WriteBytes(plan.area, plan.dbNumber, plan.byteOffset, static_cast<int>(plan.data.size()),
                                        plan.data.data());
  if (code == s7::kOk) return true;
  // Printed for every type: a failed write must never pass unseen.
  Print(Format("错误 :SiemensTCP写入操作: %d=%s\r\n", code, s7::ErrorText(code).c_str()));
  return false;
}

bool ReadPLCData(PlcConnection& connection, const std::wstring& address, double& value) {
  if (!connection.connected || !connection.connectionHandle) return false;
  const ReadPlan plan = PlanRead(address, connection.pointType);
  Print(Format("ReadPLCData/GetPointDBPos: PLC Address:%s, DBPos:%d, Offset:%d, Bit:%d, Block:%d, return varType:%d\r\n",
               WideToUtf8(address).c_str(), plan.dbNumber, plan.byteOffset, plan.bitNumber, plan.area,
               static_cast<int>(plan.type)));
  // A type without a read sends nothing rather than an empty request.
  if (plan.bytes == 0) return false;
  s7::S7Connection& plc = *connection.connectionHandle;
  s7::S7ReadRequest request;
  if (plan.bit) {
    request.AddBitVar(plan.area, plan.dbNumber, plan.byteOffset * 8 + plan.bitNumber);
  } else {
    request.AddVar(plan.area, plan.dbNumber, plan.byteOffset, plan.bytes);
  }
  s7::S7ResultSet results;
  int code = plc.ExecReadRequest(request, results);
  if (code != s7::kOk) {
    Print(Format("错误 :in SiemensTCP(%s) 读取: %d=%s\r\n", WideToUtf8(address).c_str(), code,
                 s7::ErrorText(code).c_str()));
    return false;
  }
  code = plc.UseResult(results, 0);
  if (code != s7::kOk) {
    Print(Format("错误 :in SiemensTCP(%s)查询 : %d=%s\r\n", WideToUtf8(address).c_str(), code,
                 s7::ErrorText(code).c_str()));
    return false;
  }
  switch (plan.type) {
    case VT_I4: value = plc.GetS32(); break;
    case VT_R4:
      value = plc.GetFloat();
      Print(Format("ReadPLCData/daveGetFloat return %.4f\r\n", value));
      break;
    case VT_BOOL:
    case VT_UI1: value = plc.GetU8(); break;
    case VT_I1: value = plc.GetS8(); break;
    case VT_UI2:
    case VT_UINT: value = plc.GetU16(); break;
    case VT_UI4: value = static_cast<double>(plc.GetU32()); break;
    case VT_I2:
    case VT_INT: value = plc.GetS16(); break;
    case VT_R8: value = plc.GetDouble(); break;
    case VT_I8: value = static_cast<double>(plc.GetS64()); break;
    case VT_UI8: value = static_cast<double>(plc.GetU64()); break;
    default: break;
  }
  results.Free();
  return true;
}

std::wstring AnsiToWide(const std::string& text) { return platform::text::Cp936ToWide(text); }

std::string WideToAnsi(const std::wstring& text) { return platform::text::WideToCp936(text); }

}  // namespace tools
