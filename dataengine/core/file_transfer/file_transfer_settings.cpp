#include "dataengine/core/file_transfer/file_transfer_settings.h"

#include "common/tools/text_functions.h"
#include "platform/ini/ini_file.h"
#include "platform/text/text.h"

namespace {

constexpr wchar_t kSection[] = L"filetransfer";
constexpr wchar_t kBindAddressKey[] = L"bindaddress";
constexpr wchar_t kAllowListKey[] = L"allowlist";
constexpr wchar_t kKeepVersionsKey[] = L"keepversions";
constexpr wchar_t kMaxSecondsKey[] = L"maxseconds";
constexpr wchar_t kMinRateKey[] = L"minbytespersecond";
constexpr wchar_t kRedundancySection[] = L"zaftmaster";
constexpr wchar_t kRedundancyKey[] = L"RedundencyIP";

constexpr uint32_t kLoopbackNetwork = 0x7F000000;  // 127.0.0.0
constexpr int kLoopbackPrefix = 8;
constexpr int kHostPrefix = 32;
constexpr int kMaxPartValue = 255;
constexpr int kMaxPartDigits = 3;

std::wstring_view Trim(std::wstring_view text) {
  while (!text.empty() && (text.front() == L' ' || text.front() == L'\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == L' ' || text.back() == L'\t')) text.remove_suffix(1);
  return text;
}

uint32_t PrefixMask(int prefixLength) {
  if (prefixLength <= 0) return 0;
  return prefixLength >= kHostPrefix ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefixLength);
}

// "a.b.c.d" or "a.b.c.d/n" with n in 0..32.
std::optional<CFileTransferSettings::AllowEntry> ParseAllowEntry(std::wstring_view text) {
  CFileTransferSettings::AllowEntry entry;
  const std::size_t slash = text.find(L'/');
  if (slash != std::wstring_view::npos) {
    const std::wstring_view prefix = text.substr(slash + 1);
    if (prefix.empty() || prefix.size() > 2) return std::nullopt;
    int value = 0;
    for (wchar_t c : prefix) {
      if (c < L'0' || c > L'9') return std::nullopt;
      value = value * 10 + (c - L'0');
    }
    if (value > kHostPrefix) return std::nullopt;
    entry.prefixLength = value;
    text = text.substr(0, slash);
  }
  const auto address = ParseDottedIPv4(text);
  if (!address) return std::nullopt;
  entry.address = *address;
  return entry;
}

// A whole decimal number of at most 9 digits, blanks around it allowed.
std::optional<int> ParseCount(std::wstring_view text) {
  text = Trim(text);
  if (text.empty() || text.size() > 9) return std::nullopt;
  int value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return std::nullopt;
    value = value * 10 + (c - L'0');
  }
  return value;
}

}  // namespace

std::optional<uint32_t> ParseDottedIPv4(std::wstring_view text) {
  uint32_t address = 0;
  int parts = 0;
  std::size_t pos = 0;
  while (parts < 4) {
    int value = 0;
    int digits = 0;
    while (pos < text.size() && text[pos] >= L'0' && text[pos] <= L'9') {
      if (++digits > kMaxPartDigits) return std::nullopt;
      value = value * 10 + (text[pos] - L'0');
      ++pos;
    }
    if (digits == 0 || value > kMaxPartValue) return std::nullopt;
    address = (address << 8) | static_cast<uint32_t>(value);
    ++parts;
    if (parts < 4) {
      if (pos >= text.size() || text[pos] != L'.') return std::nullopt;
      ++pos;
    }
  }
  if (pos != text.size()) return std::nullopt;
  return address;
}

std::wstring DottedIPv4Text(uint32_t address) {
  return platform::text::FormatW(L"%u.%u.%u.%u", (address >> 24) & 0xFF, (address >> 16) & 0xFF,
                                 (address >> 8) & 0xFF, address & 0xFF);
}

CFileTransferSettings::CFileTransferSettings() { m_allow.push_back({kLoopbackNetwork, kLoopbackPrefix}); }

CFileTransferSettings CFileTransferSettings::ReadFromIni(const std::string& iniPath) {
  CFileTransferSettings settings;
  const std::wstring bind = platform::ini::GetPrivateProfileString(kSection, kBindAddressKey, L"", iniPath);
  if (!settings.SetBindAddress(Trim(bind))) settings.m_ignored.push_back(bind);

  // A limit that is not a number keeps its default and is reported.
  const struct {
    const wchar_t* key;
    void (CFileTransferSettings::*set)(int);
  } limits[] = {{kKeepVersionsKey, &CFileTransferSettings::SetKeepVersions},
                {kMaxSecondsKey, &CFileTransferSettings::SetMaxSeconds},
                {kMinRateKey, &CFileTransferSettings::SetMinBytesPerSecond}};
  for (const auto& limit : limits) {
    const std::wstring text = platform::ini::GetPrivateProfileString(kSection, limit.key, L"", iniPath);
    if (Trim(text).empty()) continue;
    if (const auto value = ParseCount(text)) {
      (settings.*limit.set)(*value);
    } else {
      settings.m_ignored.push_back(std::wstring(limit.key) + L"=" + text);
    }
  }

  const std::wstring list = platform::ini::GetPrivateProfileString(kSection, kAllowListKey, L"", iniPath);
  if (!Trim(list).empty()) {
    settings.SetAllowList(list);
    return settings;
  }
  // Default list: loopback (already in place) and the redundancy peer, which takes over the
  // project file of its partner.
  const std::wstring peer = platform::ini::GetPrivateProfileString(kRedundancySection, kRedundancyKey, L"", iniPath);
  if (const auto address = ParseDottedIPv4(Trim(peer))) settings.Allow({*address, kHostPrefix});
  return settings;
}

int CFileTransferSettings::SetAllowList(std::wstring_view text) {
  m_allow.clear();
  int taken = 0;
  std::vector<std::wstring> entries;
  SplitString(std::wstring(text), L',', entries);
  for (const std::wstring& raw : entries) {
    const std::wstring_view entryText = Trim(raw);
    if (entryText.empty()) continue;
    if (const auto entry = ParseAllowEntry(entryText)) {
      m_allow.push_back(*entry);
      ++taken;
    } else {
      m_ignored.emplace_back(entryText);
    }
  }
  return taken;
}

bool CFileTransferSettings::SetBindAddress(std::wstring_view text) {
  if (text.empty()) {
    m_bindAddress = 0;
    return true;
  }
  const auto address = ParseDottedIPv4(text);
  if (!address) return false;
  m_bindAddress = *address;
  return true;
}

void CFileTransferSettings::SetKeepVersions(int versions) { m_keepVersions = versions < 1 ? 1 : versions; }

void CFileTransferSettings::SetMaxSeconds(int seconds) { m_maxSeconds = seconds < 1 ? 1 : seconds; }

void CFileTransferSettings::SetMinBytesPerSecond(int bytesPerSecond) {
  m_minBytesPerSecond = bytesPerSecond < 0 ? 0 : bytesPerSecond;
}

bool CFileTransferSettings::IsAllowed(uint32_t address) const {
  for (const AllowEntry& entry : m_allow) {
    const uint32_t mask = PrefixMask(entry.prefixLength);
    if ((address & mask) == (entry.address & mask)) return true;
  }
  return false;
}
