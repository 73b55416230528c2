#include "common/point/compact_point.h"

#include <array>
#include <cstring>
#include <new>

namespace {

using Field = CompactPoint::Field;

// The entry's text of each field, in the order of the text block.
constexpr std::wstring DataPointEntry::* kFieldMembers[CompactPoint::kFieldCount] = {
    &DataPointEntry::name,     &DataPointEntry::description, &DataPointEntry::unit,
    &DataPointEntry::sourceType, &DataPointEntry::param1,    &DataPointEntry::param2,
    &DataPointEntry::param3,   &DataPointEntry::param4,      &DataPointEntry::param5,
    &DataPointEntry::param6,   &DataPointEntry::param7,      &DataPointEntry::param8,
    &DataPointEntry::param9,   &DataPointEntry::param10,     &DataPointEntry::valueText,
    &DataPointEntry::extText1, &DataPointEntry::extText2,    &DataPointEntry::extText3};

bool IsPlainAscii(std::string_view stored) {
  for (const unsigned char c : stored) {
    if (c == 0 || c >= 0x80) return false;  // zero, or a byte of a longer form
  }
  return true;
}

size_t LengthPrefixBytes(size_t length) {
  size_t bytes = 1;
  while (length >= 0x80) {
    length >>= 7;
    ++bytes;
  }
  return bytes;
}

char* WriteLengthPrefix(size_t length, char* out) {
  while (length >= 0x80) {
    *out++ = static_cast<char>(0x80 | (length & 0x7F));
    length >>= 7;
  }
  *out++ = static_cast<char>(length);
  return out;
}

size_t ReadLengthPrefix(const char*& in) {
  size_t length = 0;
  int shift = 0;
  for (;;) {
    const auto byte = static_cast<unsigned char>(*in++);
    length |= static_cast<size_t>(byte & 0x7F) << shift;
    if (byte < 0x80) return length;
    shift += 7;
  }
}

const DataPointEntry& FreshEntry() {
  static const DataPointEntry kFresh;
  return kFresh;
}

}  // namespace

// ---- stored form of texts

namespace compact_text {

void AppendEncoded(std::wstring_view wide, std::string& out) {
  size_t i = 0;
  // Plain ASCII, the usual case, byte for byte.
  while (i < wide.size() && static_cast<uint32_t>(wide[i]) < 0x80) ++i;
  const size_t start = out.size();
  out.resize(start + i);
  for (size_t k = 0; k < i; ++k) out[start + k] = static_cast<char>(wide[k]);
  for (; i < wide.size(); ++i) {
    uint32_t code = static_cast<uint32_t>(wide[i]);
    if (code < 0x80) {
      out += static_cast<char>(code);
      continue;
    }
    int length;
    unsigned char lead;
    if (code < 0x800) {
      length = 2, lead = 0xC0;
    } else if (code < 0x10000) {
      length = 3, lead = 0xE0;
    } else if (code < 0x200000) {
      length = 4, lead = 0xF0;
    } else if (code < 0x4000000) {
      length = 5, lead = 0xF8;
    } else if (code < 0x80000000) {
      length = 6, lead = 0xFC;
    } else {
      length = 7, lead = 0xFE;
    }
    char bytes[7];
    for (int k = length - 1; k > 0; --k) {
      bytes[k] = static_cast<char>(0x80 | (code & 0x3F));
      code >>= 6;
    }
    bytes[0] = static_cast<char>(lead | code);
    out.append(bytes, static_cast<size_t>(length));
  }
}

void EncodeInto(std::wstring_view wide, std::string& out) {
  out.clear();
  AppendEncoded(wide, out);
}

void DecodeInto(std::string_view stored, std::wstring& out) {
  const size_t size = stored.size();
  out.resize(size);
  const auto* bytes = reinterpret_cast<const unsigned char*>(stored.data());
  // Plain ASCII, the usual case, in two loops the compiler can vectorise.
  bool ascii = true;
  for (size_t i = 0; i < size; ++i) ascii &= bytes[i] < 0x80;
  if (ascii) {
    wchar_t* text = out.data();
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<wchar_t>(bytes[i]);
    return;
  }
  size_t count = 0;
  for (size_t i = 0; i < stored.size();) {
    const auto lead = static_cast<unsigned char>(stored[i]);
    if (lead < 0x80) {
      out[count++] = static_cast<wchar_t>(lead);
      ++i;
      continue;
    }
    int length;
    uint32_t code;
    if ((lead & 0xE0) == 0xC0) {
      length = 2, code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, code = lead & 0x07;
    } else if ((lead & 0xFC) == 0xF8) {
      length = 5, code = lead & 0x03;
    } else if ((lead & 0xFE) == 0xFC) {
      length = 6, code = lead & 0x01;
    } else {
      length = 7, code = 0;
    }
    ++i;
    for (int k = 1; k < length && i < stored.size(); ++k, ++i) {
      code = (code << 6) | (static_cast<unsigned char>(stored[i]) & 0x3F);
    }
    out[count++] = static_cast<wchar_t>(code);
  }
  out.resize(count);
}

std::wstring Decode(std::string_view stored) {
  std::wstring text;
  DecodeInto(stored, text);
  return text;
}

}  // namespace compact_text

// ---- handle

CompactPointRef::CompactPointRef(const CompactPointRef& other) noexcept : m_point(other.m_point) {
  if (m_point) m_point->m_refs.fetch_add(1, std::memory_order_relaxed);
}

CompactPointRef& CompactPointRef::operator=(const CompactPointRef& other) noexcept {
  if (other.m_point) other.m_point->m_refs.fetch_add(1, std::memory_order_relaxed);
  Release();
  m_point = other.m_point;
  return *this;
}

CompactPointRef& CompactPointRef::operator=(CompactPointRef&& other) noexcept {
  if (this != &other) {
    Release();
    m_point = other.m_point;
    other.m_point = nullptr;
  }
  return *this;
}

void CompactPointRef::Release() noexcept {
  if (m_point && m_point->m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    m_point->~CompactPoint();
    ::operator delete(static_cast<void*>(m_point));
  }
  m_point = nullptr;
}

// ---- record

// The run-time fields. Made with all bytes zeroed first, so that two states compare as bytes.
struct CompactPoint::State {
  SystemTime updateTime;
  double value;
  double limit2;
  double limit4;
  int32_t failCount;
  int32_t valueType;
  int32_t opcClientIndex;
  int32_t lastInvokeId;
  int32_t lastAppTag;
  int32_t extra;  // reserved, always 0
  int16_t status;
  uint16_t rawWord;
  uint8_t groupFlag;
  uint8_t enabled;
  uint8_t pointEnd;
  uint8_t padding;  // always 0

  static void Of(const DataPointEntry& entry, State& state) {
    std::memset(static_cast<void*>(&state), 0, sizeof(State));
    state.updateTime = entry.updateTime;
    state.value = entry.value;
    state.limit2 = entry.limit2;
    state.limit4 = entry.limit4;
    state.failCount = entry.failCount;
    state.valueType = static_cast<int32_t>(entry.valueType);
    state.opcClientIndex = entry.opcClientIndex;
    state.lastInvokeId = entry.lastInvokeId;
    state.lastAppTag = entry.lastAppTag;
    state.status = entry.status;
    state.rawWord = entry.rawWord;
    state.groupFlag = entry.groupFlag;
    state.enabled = entry.enabled;
    state.pointEnd = entry.pointEnd ? 1 : 0;
  }

  void Into(DataPointEntry& entry) const {
    entry.updateTime = updateTime;
    entry.value = value;
    entry.limit2 = limit2;
    entry.limit4 = limit4;
    entry.failCount = failCount;
    entry.valueType = static_cast<VARENUM>(valueType);
    entry.opcClientIndex = opcClientIndex;
    entry.lastInvokeId = lastInvokeId;
    entry.lastAppTag = lastAppTag;
    entry.status = status;
    entry.rawWord = rawWord;
    entry.groupFlag = groupFlag;
    entry.enabled = enabled;
    entry.pointEnd = pointEnd != 0;
  }

  // The state of a fresh entry, which records do not store.
  static const State& Fresh() {
    static const State kFresh = [] {
      State state;
      Of(FreshEntry(), state);
      return state;
    }();
    return kFresh;
  }

  bool IsFresh() const { return std::memcmp(this, &Fresh(), sizeof(State)) == 0; }
};

// The numbers of a list_point row beyond id, stored in a block when the header cannot hold them
// (a row with a value in extValue or a limit, or a store cycle or write flag out of byte range).
struct CompactPoint::Loaded {
  int32_t readWrite;
  int32_t extValue;
  int32_t storeCycle;
  int32_t reserved;  // always 0
  double limit1;
  double limit3;

  static void Of(const DataPointEntry& entry, Loaded& loaded) {
    std::memset(static_cast<void*>(&loaded), 0, sizeof(Loaded));
    loaded.readWrite = entry.readWrite;
    loaded.extValue = entry.extValue;
    loaded.storeCycle = static_cast<int32_t>(entry.storeCycle);
    loaded.limit1 = entry.limit1;
    loaded.limit3 = entry.limit3;
  }

  void Into(DataPointEntry& entry) const {
    entry.readWrite = readWrite;
    entry.extValue = extValue;
    entry.storeCycle = static_cast<POINT_STORE_CYCLE>(storeCycle);
    entry.limit1 = limit1;
    entry.limit3 = limit3;
  }

  // Whether the header holds it all: the rest as in a fresh entry.
  bool FitsHeader() const {
    const DataPointEntry& fresh = FreshEntry();
    return readWrite >= 0 && readWrite <= UINT8_MAX && storeCycle >= INT8_MIN && storeCycle <= INT8_MAX &&
           extValue == fresh.extValue && std::memcmp(&limit1, &fresh.limit1, sizeof(double)) == 0 &&
           std::memcmp(&limit3, &fresh.limit3, sizeof(double)) == 0;
  }
};

// Blocks follow the header unaligned and are read by copy.
CompactPoint::Loaded CompactPoint::LoadedNumbers() const {
  Loaded loaded;
  if (m_flags & kFlagLoaded) {
    std::memcpy(static_cast<void*>(&loaded), Blocks(), sizeof(Loaded));
    return loaded;
  }
  Loaded::Of(FreshEntry(), loaded);
  loaded.readWrite = m_readWrite;
  loaded.storeCycle = m_storeCycle;
  return loaded;
}

bool CompactPoint::StateOf(State& state) const {
  if (!(m_flags & kFlagState)) return false;
  std::memcpy(static_cast<void*>(&state), Blocks() + ((m_flags & kFlagLoaded) ? sizeof(Loaded) : 0), sizeof(State));
  return true;
}

const char* CompactPoint::Blocks() const { return reinterpret_cast<const char*>(this + 1); }

const char* CompactPoint::TextBlock() const {
  return Blocks() + ((m_flags & kFlagLoaded) ? sizeof(Loaded) : 0) + ((m_flags & kFlagState) ? sizeof(State) : 0);
}

size_t CompactPoint::Size() const { return static_cast<size_t>(TextBlock() - Blocks()) + sizeof(CompactPoint) + m_textBytes; }

POINT_STORE_CYCLE CompactPoint::StoreCycle() const {
  return static_cast<POINT_STORE_CYCLE>((m_flags & kFlagLoaded) ? LoadedNumbers().storeCycle : m_storeCycle);
}

CompactPointRef CompactPoint::Build(int32_t id, uint8_t kind, const Loaded& loaded, const State* state,
                                    const std::string_view* texts) {
  size_t textBytes = texts[kName].size();
  bool asciiTexts = true;
  for (int field = 0; field < kFieldCount; ++field) {
    if (field != kName) textBytes += LengthPrefixBytes(texts[field].size()) + texts[field].size();
    if (asciiTexts && !IsPlainAscii(texts[field])) asciiTexts = false;
  }
  const bool inHeader = loaded.FitsHeader();
  const size_t total =
      sizeof(CompactPoint) + (inHeader ? 0 : sizeof(Loaded)) + (state ? sizeof(State) : 0) + textBytes;
  void* memory = ::operator new(total);
  auto* point = new (memory) CompactPoint();
  point->m_id = id;
  point->m_nameBytes = static_cast<uint32_t>(texts[kName].size());
  point->m_textBytes = static_cast<uint32_t>(textBytes);
  point->m_kind = kind;
  point->m_flags = static_cast<uint8_t>((state ? kFlagState : 0) | (inHeader ? 0 : kFlagLoaded) |
                                       (IsPlainAscii(texts[kName]) ? kFlagAsciiName : 0) |
                                       (asciiTexts ? kFlagAsciiTexts : 0));
  if (inHeader) {
    point->m_readWrite = static_cast<uint8_t>(loaded.readWrite);
    point->m_storeCycle = static_cast<int8_t>(loaded.storeCycle);
  }
  char* out = reinterpret_cast<char*>(point + 1);
  if (!inHeader) {
    std::memcpy(out, &loaded, sizeof(Loaded));
    out += sizeof(Loaded);
  }
  if (state) {
    std::memcpy(out, state, sizeof(State));
    out += sizeof(State);
  }
  // An empty text may have no data at all: memcpy must not be given that null pointer.
  if (!texts[kName].empty()) std::memcpy(out, texts[kName].data(), texts[kName].size());
  out += texts[kName].size();
  for (int field = kName + 1; field < kFieldCount; ++field) {
    out = WriteLengthPrefix(texts[field].size(), out);
    if (!texts[field].empty()) std::memcpy(out, texts[field].data(), texts[field].size());
    out += texts[field].size();
  }
  return CompactPointRef(point);
}

CompactPointRef CompactPoint::Make(const DataPointEntry& entry) {
  // Reused from record to record: a table load makes many.
  thread_local std::array<std::string, kFieldCount> s_stored;
  std::array<std::string_view, kFieldCount> texts;
  for (int field = 0; field < kFieldCount; ++field) {
    compact_text::EncodeInto(entry.*kFieldMembers[field], s_stored[field]);
    texts[field] = s_stored[field];
  }
  Loaded loaded;
  Loaded::Of(entry, loaded);
  State state;
  State::Of(entry, state);
  return Build(entry.id, static_cast<uint8_t>(entry.GetPointSourceType()), loaded,
               state.IsFresh() ? nullptr : &state, texts.data());
}

CompactPointRef CompactPoint::MakeStored(const DataPointEntry& numbers, PointSourceType kind,
                                        const std::string_view* texts) {
  Loaded loaded;
  Loaded::Of(numbers, loaded);
  State state;
  State::Of(numbers, state);
  return Build(numbers.id, static_cast<uint8_t>(kind), loaded, state.IsFresh() ? nullptr : &state, texts);
}

CompactPointRef CompactPoint::WithText(Field field, std::wstring_view text) const {
  std::array<std::string_view, kFieldCount> texts;
  for (int f = 0; f < kFieldCount; ++f) texts[f] = Text(static_cast<Field>(f));
  std::string stored;
  compact_text::EncodeInto(text, stored);
  texts[field] = stored;
  const uint8_t kind =
      field == kSourceType ? static_cast<uint8_t>(DecodePointSourceType(compact_text::Decode(stored))) : m_kind;
  State state;
  const bool hasState = StateOf(state);
  return Build(m_id, kind, LoadedNumbers(), hasState ? &state : nullptr, texts.data());
}

CompactPointRef CompactPoint::WithOpcClientIndex(int32_t index) const {
  std::array<std::string_view, kFieldCount> texts;
  for (int f = 0; f < kFieldCount; ++f) texts[f] = Text(static_cast<Field>(f));
  State state;
  if (!StateOf(state)) state = State::Fresh();
  state.opcClientIndex = index;
  return Build(m_id, m_kind, LoadedNumbers(), state.IsFresh() ? nullptr : &state, texts.data());
}

std::string_view CompactPoint::Text(Field field) const {
  if (field == kName) return Name();
  const char* in = TextBlock() + m_nameBytes;
  for (int f = kName + 1;; ++f) {
    const size_t length = ReadLengthPrefix(in);
    if (f == field) return std::string_view(in, length);
    in += length;
  }
}

std::wstring CompactPoint::WideText(Field field) const { return compact_text::Decode(Text(field)); }

std::wstring CompactPoint::WideName() const { return compact_text::Decode(Name()); }

int32_t CompactPoint::OpcClientIndex() const {
  State state;
  return StateOf(state) ? state.opcClientIndex : FreshEntry().opcClientIndex;
}

DataPointEntry CompactPoint::Expand() const {
  DataPointEntry entry;
  ExpandInto(entry);
  return entry;
}

void CompactPoint::ExpandInto(DataPointEntry& out) const {
  out.id = m_id;
  LoadedNumbers().Into(out);
  State state;
  if (!StateOf(state)) state = State::Fresh();
  state.Into(out);
  compact_text::DecodeInto(Name(), out.name);
  const char* in = TextBlock() + m_nameBytes;
  for (int field = kName + 1; field < kFieldCount; ++field) {
    const size_t length = ReadLengthPrefix(in);
    compact_text::DecodeInto(std::string_view(in, length), out.*kFieldMembers[field]);
    in += length;
  }
}
