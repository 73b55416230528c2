#include "platform/opcda/opc.h"

#include <mutex>
#include <optional>

#include "platform/files/files.h"
#include "platform/ini/ini_file.h"
#include "platform/text/text.h"

// Interface and class ids as published for OPC DA and COM.
const IID IID_IOPCServer{0x39c13a4d, 0x011e, 0x11d0, {0x96, 0x75, 0x00, 0x20, 0xaf, 0xd8, 0xad, 0xb3}};
const IID IID_IOPCBrowseServerAddressSpace{0x39c13a4f, 0x011e, 0x11d0, {0x96, 0x75, 0x00, 0x20, 0xaf, 0xd8, 0xad, 0xb3}};
const IID IID_IOPCGroupStateMgt{0x39c13a50, 0x011e, 0x11d0, {0x96, 0x75, 0x00, 0x20, 0xaf, 0xd8, 0xad, 0xb3}};
const IID IID_IOPCPublicGroupStateMgt{0x39c13a51, 0x011e, 0x11d0, {0x96, 0x75, 0x00, 0x20, 0xaf, 0xd8, 0xad, 0xb3}};
const IID IID_IOPCSyncIO{0x39c13a52, 0x011e, 0x11d0, {0x96, 0x75, 0x00, 0x20, 0xaf, 0xd8, 0xad, 0xb3}};
const IID IID_IOPCAsyncIO{0x39c13a53, 0x011e, 0x11d0, {0x96, 0x75, 0x00, 0x20, 0xaf, 0xd8, 0xad, 0xb3}};
const IID IID_IOPCItemMgt{0x39c13a54, 0x011e, 0x11d0, {0x96, 0x75, 0x00, 0x20, 0xaf, 0xd8, 0xad, 0xb3}};
const IID IID_IOPCDataCallback{0x39c13a70, 0x011e, 0x11d0, {0x96, 0x75, 0x00, 0x20, 0xaf, 0xd8, 0xad, 0xb3}};
const IID IID_IOPCAsyncIO2{0x39c13a71, 0x011e, 0x11d0, {0x96, 0x75, 0x00, 0x20, 0xaf, 0xd8, 0xad, 0xb3}};
const IID IID_IOPCItemProperties{0x39c13a72, 0x011e, 0x11d0, {0x96, 0x75, 0x00, 0x20, 0xaf, 0xd8, 0xad, 0xb3}};
const IID IID_IOPCShutdown{0xf31dfde1, 0x07b6, 0x11d2, {0xb2, 0xd8, 0x00, 0x60, 0x08, 0x3b, 0xa1, 0xfb}};
const IID IID_IOPCCommon{0xf31dfde2, 0x07b6, 0x11d2, {0xb2, 0xd8, 0x00, 0x60, 0x08, 0x3b, 0xa1, 0xfb}};
const IID IID_IOPCServerList{0x13486d50, 0x4821, 0x11d2, {0xa4, 0x94, 0x3c, 0xb3, 0x06, 0xc1, 0x00, 0x00}};
const CLSID CLSID_OPCServerList{0x13486d51, 0x4821, 0x11d2, {0xa4, 0x94, 0x3c, 0xb3, 0x06, 0xc1, 0x00, 0x00}};
const CATID CATID_OPCDAServer10{0x63d5f430, 0xcfe4, 0x11d1, {0xb2, 0xc8, 0x00, 0x60, 0x08, 0x3b, 0xa1, 0xfb}};
const CATID CATID_OPCDAServer20{0x63d5f432, 0xcfe4, 0x11d1, {0xb2, 0xc8, 0x00, 0x60, 0x08, 0x3b, 0xa1, 0xfb}};
const IID IID_IConnectionPointContainer{0xb196b284, 0xbab4, 0x101a, {0xb6, 0x9c, 0x00, 0xaa, 0x00, 0x34, 0x1d, 0x07}};
const IID IID_IConnectionPoint{0xb196b286, 0xbab4, 0x101a, {0xb6, 0x9c, 0x00, 0xaa, 0x00, 0x34, 0x1d, 0x07}};
const IID IID_IDataObject{0x0000010e, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IAdviseSink{0x0000010f, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IEnumString{0x00000101, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IEnumGUID{0x0002e000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace {

struct NamedInterface {
  const IID* iid;
  const wchar_t* name;
};

const NamedInterface kInterfaces[] = {
    {&IID_IUnknown, L"IUnknown"},
    {&IID_IOPCServer, L"IOPCServer"},
    {&IID_IOPCCommon, L"IOPCCommon"},
    {&IID_IOPCItemProperties, L"IOPCItemProperties"},
    {&IID_IOPCBrowseServerAddressSpace, L"IOPCBrowseServerAddressSpace"},
    {&IID_IOPCGroupStateMgt, L"IOPCGroupStateMgt"},
    {&IID_IOPCPublicGroupStateMgt, L"IOPCPublicGroupStateMgt"},
    {&IID_IOPCItemMgt, L"IOPCItemMgt"},
    {&IID_IOPCSyncIO, L"IOPCSyncIO"},
    {&IID_IOPCAsyncIO, L"IOPCAsyncIO"},
    {&IID_IOPCAsyncIO2, L"IOPCAsyncIO2"},
    {&IID_IOPCDataCallback, L"IOPCDataCallback"},
    {&IID_IOPCShutdown, L"IOPCShutdown"},
    {&IID_IOPCServerList, L"IOPCServerList"},
    {&IID_IConnectionPointContainer, L"IConnectionPointContainer"},
    {&IID_IConnectionPoint, L"IConnectionPoint"},
    {&IID_IDataObject, L"IDataObject"},
    {&IID_IAdviseSink, L"IAdviseSink"},
    {&IID_IEnumString, L"IEnumString"},
    {&IID_IEnumGUID, L"IEnumGUID"},
};

}  // namespace

std::wstring InterfaceName(REFIID iid) {
  for (const auto& entry : kInterfaces) {
    if (*entry.iid == iid) return entry.name;
  }
  return {};
}

bool InterfaceFromName(std::wstring_view name, IID& out) {
  for (const auto& entry : kInterfaces) {
    if (name == entry.name) {
      out = *entry.iid;
      return true;
    }
  }
  return false;
}

namespace opcda {

namespace {

std::mutex g_settingsLock;
std::optional<BridgeSettings> g_settings;

BridgeSettings ReadSettings() {
  const std::string path = platform::files::ProgramFolder() + "/qorcore.ini";
  BridgeSettings s;
  constexpr wchar_t kSection[] = L"opcda";
  s.bridgePort = platform::ini::GetPrivateProfileInt(kSection, L"bridgeport", s.bridgePort, path);
  s.callTimeoutMs = platform::ini::GetPrivateProfileInt(kSection, L"calltimeoutms", s.callTimeoutMs, path);
  const int maxFrame = platform::ini::GetPrivateProfileInt(kSection, L"maxframebytes",
                                                           static_cast<int>(s.maxFrameBytes), path);
  if (maxFrame > 0) s.maxFrameBytes = static_cast<uint32_t>(maxFrame);
  s.bridgeToken = platform::text::WideToUtf8(platform::ini::GetPrivateProfileString(kSection, L"bridgetoken", L"", path));
  if (s.bridgePort <= 0 || s.bridgePort > 65535) s.bridgePort = BridgeSettings{}.bridgePort;
  if (s.callTimeoutMs <= 0) s.callTimeoutMs = BridgeSettings{}.callTimeoutMs;
  return s;
}

}  // namespace

BridgeSettings Settings() {
  std::lock_guard<std::mutex> guard(g_settingsLock);
  if (!g_settings) g_settings = ReadSettings();
  return *g_settings;
}

void ReloadSettings() {
  BridgeSettings fresh = ReadSettings();
  std::lock_guard<std::mutex> guard(g_settingsLock);
  g_settings = std::move(fresh);
}

void SetSettingsForTesting(const BridgeSettings& settings) {
  std::lock_guard<std::mutex> guard(g_settingsLock);
  g_settings = settings;
}

}  // namespace opcda
