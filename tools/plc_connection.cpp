#include "tools/plc_connection.h"

#include <memory>
#include <utility>

#include "common/s7/s7_address.h"
#include "common/s7/s7_value.h"
#include "platform/console/console.h"
#include "platform/text/text.h"

namespace tools {

namespace s7 = platform::s7;
using platform::text::Format;
using platform::text::WideToUtf8;

namespace {

// libnodave's debug flag for connection set-up, kept for the record.
constexpr int kDebugConnect = 0x2000;
constexpr int64_t kInterfaceTimeoutUs = 5'000'000;
constexpr int kOpenTimeoutMs = 5000;
constexpr int kCommunicationTypeOp = 2;
constexpr int kConnectTries = 2;

void Print(const std::string& text) { platform::console::WriteNarrow(text); }

bool Connect(PlcConnection& connection, s7value::CS7PlcLink::ConnectPlan plan, const std::wstring& ip) {
  plan.protocol = s7::kProtoIsoTcp;
  plan.communicationType = kCommunicationTypeOp;
  plan.attempts = kConnectTries;
  plan.timeoutUs = kInterfaceTimeoutUs;
  plan.openTimeoutMs = kOpenTimeoutMs;
  switch (connection.link.Connect(plan, nullptr)) {
    case s7value::CS7PlcLink::ConnectResult::kConnected:
      Print("Success!\r\n");
      return true;
    case s7value::CS7PlcLink::ConnectResult::kNoSocket:
      Print("错误:无法寻址连接到PLC" + WideToUtf8(ip) + "\r\n");
      return false;
    default:
      Print("Couldn't connect to PLC\n");
      return false;
  }
}

}  // namespace

PlcConnection::~PlcConnection() { DisconnectPlc(*this); }

// Every attempt opens its own socket; a controller has few connections to give.
void DisconnectPlc(PlcConnection& connection) { connection.link.ExitPLCConnection(); }

bool ConnectPlc(const std::wstring& ip, int rack, int slot, PlcConnection& connection) {
  s7::SetDebug(kDebugConnect);
  s7value::CS7PlcLink::ConnectPlan plan;
  plan.address = WideToAnsi(ip);
  plan.rack = rack;
  plan.slot = slot;
  return Connect(connection, plan, ip);
}

bool ConnectPlcOver(std::unique_ptr<s7::IS7Link> link, int rack, int slot, PlcConnection& connection) {
  s7value::CS7PlcLink::ConnectPlan plan;
  plan.rack = rack;
  plan.slot = slot;
  auto shared = std::make_shared<std::unique_ptr<s7::IS7Link>>(std::move(link));
  plan.makeLink = [shared] { return std::move(*shared); };
  return Connect(connection, plan, L"");
}

s7value::S7PointAddress DecodeAddress(const std::wstring& address) {
  return s7value::ParsePointAddress(address, VT_NULL, VT_UI4);
}

ReadPlan PlanRead(const std::wstring& address, const std::wstring& pointType) {
  ReadPlan plan;
  static_cast<s7value::S7PointAddress&>(plan) = DecodeAddress(address);
  if (plan.refused) return plan;
  static const std::pair<const wchar_t*, VARENUM> kOverrides[] = {
      {L"VT_R4", VT_R4},   {L"VT_I1", VT_I1},   {L"VT_UI1", VT_UI1}, {L"VT_BOOL", VT_BOOL}, {L"VT_I2", VT_I2},
      {L"VT_I4", VT_I4},   {L"VT_I8", VT_I8},   {L"VT_R8", VT_R8},   {L"VT_UI2", VT_UI2},   {L"VT_UI4", VT_UI4},
      {L"VT_UI8", VT_UI8}, {L"VT_INT", VT_INT}, {L"VT_UINT", VT_UINT},
  };
  for (const auto& [name, type] : kOverrides) {
    if (pointType == name) plan.type = type;
  }
  if (const s7value::S7ValueType* row = s7value::FindValueType(plan.type)) {
    plan.bit = row->bit;
    plan.bytes = row->bytes;
  }
  return plan;
}

WritePlan PlanWrite(const std::wstring& address, double value) {
  WritePlan plan;
  static_cast<s7value::S7PointAddress&>(plan) = DecodeAddress(address);
  const s7value::S7ValueType* row = s7value::FindValueType(plan.type);
  plan.bit = row != nullptr && row->bit;
  s7value::EncodeValue(plan.type, value, plan.data);
  return plan;
}

bool WritePlcPoint(PlcConnection& connection, double value, const std::wstring& address) {
  Project::Tools::ScopedLock guard(connection.link.Lock());
  s7::S7Connection* plc = connection.link.Connection();
  if (plc == nullptr) return false;
  const WritePlan plan = PlanWrite(address, value);
  if (plan.data.empty()) {
    // A value its type cannot hold is refused with the line the S7 programs share.
    const std::wstring refusal = s7value::WriteRefusalLine(address, plan.type, value, value);
    if (!refusal.empty()) Print(WideToUtf8(refusal));
    return false;
  }
  const int code =
      s7value::WriteEncoded(*plc, plan.type, plan.area, plan.dbNumber, plan.byteOffset, plan.bitNumber, plan.data);
  if (code == s7::kOk) return true;
  // Printed for every type: a failed write must never pass unseen.
  Print(Format("错误 :SiemensTCP写入操作: %d=%s\r\n", code, s7::ErrorText(code).c_str()));
  return false;
}

bool ReadPLCData(PlcConnection& connection, const std::wstring& address, double& value) {
  Project::Tools::ScopedLock guard(connection.link.Lock());
  s7::S7Connection* plc = connection.link.Connection();
  if (plc == nullptr) return false;
  const ReadPlan plan = PlanRead(address, connection.pointType);
  Print(Format("ReadPLCData/GetPointDBPos: PLC Address:%s, DBPos:%d, Offset:%d, Bit:%d, Block:%d, return varType:%d\r\n",
               WideToUtf8(address).c_str(), plan.dbNumber, plan.byteOffset, plan.bitNumber, plan.area,
               static_cast<int>(plan.type)));
  // A type without a read sends nothing rather than an empty request.
  if (plan.bytes == 0) return false;
  s7::S7ReadRequest request;
  if (!s7value::AddItem(request, plan.type, plan.area, plan.dbNumber, plan.byteOffset, plan.bitNumber, true)) {
    return false;
  }
  s7::S7ResultSet results;
  int code = plc->ExecReadRequest(request, results);
  if (code != s7::kOk) {
    Print(Format("错误 :in SiemensTCP(%s) 读取: %d=%s\r\n", WideToUtf8(address).c_str(), code,
                 s7::ErrorText(code).c_str()));
    return false;
  }
  code = plc->UseResult(results, 0);
  if (code != s7::kOk) {
    Print(Format("错误 :in SiemensTCP(%s)查询 : %d=%s\r\n", WideToUtf8(address).c_str(), code,
                 s7::ErrorText(code).c_str()));
    return false;
  }
  value = s7value::ReadValue(*plc, plan.type);
  if (plan.type == VT_R4) Print(Format("ReadPLCData/daveGetFloat return %.4f\r\n", value));
  results.Free();
  return true;
}

std::wstring AnsiToWide(const std::string& text) { return platform::text::Cp936ToWide(text); }

std::string WideToAnsi(const std::wstring& text) { return platform::text::WideToCp936(text); }

}  // namespace tools
