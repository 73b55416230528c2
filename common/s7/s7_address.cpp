#include "common/s7/s7_address.h"

#include <string_view>

#include "platform/text/text.h"

namespace s7address {

namespace {

using platform::text::WideToInt;

// _wtoi of the characters from first (clipped to the text) to last (exclusive).
int NumberBetween(const std::wstring& text, std::size_t first, std::size_t last) {
  if (first >= text.size() || last <= first) return 0;
  return WideToInt(std::wstring_view(text).substr(first, last - first));
}

int NumberFrom(const std::wstring& text, std::size_t first) {
  if (first >= text.size()) return 0;
  return WideToInt(std::wstring_view(text).substr(first));
}

struct DbKeyword {
  const wchar_t* text;
  VARENUM type;
};

// Searched in this order; each begins with the comma so ",INT" never matches inside ",DINT".
constexpr DbKeyword kDbKeywords[] = {
    {L",REAL", VT_R4},   {L",INT", VT_INT},   {L",BYTE", VT_UI1}, {L",WORD", VT_UI2},
    {L",DWORD", VT_UI4}, {L",DINT", VT_I4},   {L",SINT", VT_I1},  {L",UDINT", VT_UI4},
    {L",UINT", VT_UINT}, {L",USINT", VT_UI1},
};

VARENUM SizeAndBit(const std::wstring& address, std::size_t prefix, int& byteOffset, int& bitNumber,
                   VARENUM defaultType, VARENUM doubleWordType) {
  const bool fromLetter = defaultType == VT_NULL;
  const wchar_t size = prefix < address.size() ? address[prefix] : L'\0';
  switch (size) {
    case L'B':
      byteOffset = NumberFrom(address, prefix + 1);
      return fromLetter ? VT_UI1 : defaultType;
    case L'W':
      byteOffset = NumberFrom(address, prefix + 1);
      return fromLetter ? VT_UI2 : defaultType;
    case L'D':
      byteOffset = NumberFrom(address, prefix + 1);
      return fromLetter ? doubleWordType : defaultType;
    default:
      break;
  }
  const std::size_t dot = address.find(L'.', prefix);
  if (dot != std::wstring::npos) {
    byteOffset = NumberBetween(address, prefix, dot);
    bitNumber = NumberFrom(address, dot + 1);
  }
  return fromLetter ? VT_BOOL : defaultType;
}

bool StartsWith(const std::wstring& text, std::wstring_view prefix) {
  return std::wstring_view(text).substr(0, prefix.size()) == prefix;
}

}  // namespace

VARENUM GetPointDBPos(std::wstring address, int& dbNumber, int& byteOffset, int& bitNumber, int& area,
                      VARENUM defaultType, VARENUM doubleWordType) {
  area = kAreaDB;
  const std::size_t d = address.find(L"DB");
  if (d == std::wstring::npos) {
    return GetPointDBPos_200(std::move(address), dbNumber, byteOffset, bitNumber, area, defaultType, doubleWordType);
  }
  for (const DbKeyword& keyword : kDbKeywords) {
    const std::size_t p = address.find(keyword.text, d);
    if (p == std::wstring::npos || p <= d) continue;
    dbNumber = NumberBetween(address, d + 2, p);
    byteOffset = NumberFrom(address, p + std::wstring_view(keyword.text).size());
    return keyword.type;
  }
  const std::size_t x = address.find(L",X", d);
  if (x != std::wstring::npos && x > d) {
    dbNumber = NumberBetween(address, d + 2, x);
    const std::size_t dot = address.find(L'.', x + 1);
    if (dot != std::wstring::npos && dot > x) {
      byteOffset = NumberBetween(address, x + 2, dot);
      bitNumber = NumberFrom(address, dot + 1);
    }
    return VT_BOOL;
  }
  return VT_INT;
}

VARENUM GetPointDBPos_200(std::wstring address, int& dbNumber, int& byteOffset, int& bitNumber, int& area,
                          VARENUM defaultType, VARENUM doubleWordType) {
  area = kAreaDB;
  bitNumber = 0;
  const VARENUM unrecognised = defaultType == VT_NULL ? VT_INT : defaultType;
  if (address.empty()) return unrecognised;
  auto oneLetter = [&](int areaCode, int db) {
    area = areaCode;
    dbNumber = db;
    return GetPointPos_200(address, byteOffset, bitNumber, defaultType, doubleWordType);
  };
  auto twoLetters = [&](int areaCode) {
    area = areaCode;
    dbNumber = 0;
    return GetPointPos_200_(address, byteOffset, bitNumber, defaultType, doubleWordType);
  };
  auto timerOrCounter = [&](int areaCode) {
    area = areaCode;
    dbNumber = 0;
    byteOffset = NumberFrom(address, 1);
    return defaultType == VT_NULL ? VT_UI2 : defaultType;
  };
  switch (address[0]) {
    case L'V':
      return oneLetter(kAreaDB, 1);
    case L'I':
    case L'E':
      return oneLetter(kAreaInputs, 0);
    case L'Q':
      return oneLetter(kAreaOutputs, 0);
    case L'M':
    case L'F':
      return oneLetter(kAreaFlags, 0);
    case L'T':
      return timerOrCounter(kAreaTimer200);
    case L'C':
    case L'Z':
      return timerOrCounter(kAreaCounter200);
    case L'S':
      if (StartsWith(address, L"SF") || StartsWith(address, L"SM")) return twoLetters(kAreaSysFlags);
      return oneLetter(kAreaS, 0);
    case L'A':
      if (StartsWith(address, L"AA") || StartsWith(address, L"AQ")) return twoLetters(kAreaAnaOut);
      if (StartsWith(address, L"AE") || StartsWith(address, L"AI")) return twoLetters(kAreaAnaIn);
      break;
    case L'P':
      if (StartsWith(address, L"PE") || StartsWith(address, L"PI")) return twoLetters(kAreaPeripheral);
      break;
    default:
      break;
  }
  area = kAreaDB;
  bitNumber = 0;
  return unrecognised;
}

VARENUM GetPointPos_200(std::wstring address, int& byteOffset, int& bitNumber, VARENUM defaultType,
                        VARENUM doubleWordType) {
  return SizeAndBit(address, 1, byteOffset, bitNumber, defaultType, doubleWordType);
}

VARENUM GetPointPos_200_(std::wstring address, int& byteOffset, int& bitNumber, VARENUM defaultType,
                         VARENUM doubleWordType) {
  return SizeAndBit(address, 2, byteOffset, bitNumber, defaultType, doubleWordType);
}

namespace {

std::wstring ReplaceAll(std::wstring text, std::wstring_view from, std::wstring_view to) {
  for (std::size_t at = text.find(from); at != std::wstring::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

bool Contains(const std::wstring& text, std::wstring_view part) { return text.find(part) != std::wstring::npos; }

}  // namespace

std::wstring NormalizeS7Address(const std::wstring& text) {
  if (Contains(text, L"DB") &&
      (Contains(text, L",REAL") || Contains(text, L",INT") || Contains(text, L",X"))) {
    return text;
  }
  const std::wstring lower = platform::text::ToLower(text);
  if (!Contains(lower, L"db")) return text;
  const std::pair<std::wstring_view, std::wstring_view> kinds[] = {
      {L",real", L",REAL"}, {L",int", L",INT"}, {L",x", L",X"}};
  for (const auto& [part, upper] : kinds) {
    if (Contains(lower, part)) return ReplaceAll(ReplaceAll(lower, L"db", L"DB"), part, upper);
  }
  return text;
}

bool IsExistPLC(const std::vector<S7PlcEntry>& list, const S7PlcEntry& entry) {
  for (const S7PlcEntry& known : list) {
    if (known.address == entry.address && known.rack == entry.rack && known.slot == entry.slot) return true;
  }
  return false;
}

}  // namespace s7address
