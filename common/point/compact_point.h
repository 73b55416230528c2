#pragma once
// A point record as the point table keeps it for the life of a program: every field of a
// DataPointEntry, in one allocation. The texts sit in one block, each after its length, so an
// empty text costs one byte; they are held in UTF-8 (any wchar_t value is kept: values that are no
// code point take the longer forms of the original UTF-8 scheme, so every text comes back exactly).
// The run-time fields of a point (value, time, driver counters) take room only when they differ
// from those of a fresh entry. Records never change once made: a change makes a new record. They
// are shared by a reference count held in the record itself.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/point/data_point_entry.h"

class CompactPoint;

// Shared, read-only handle of a CompactPoint; null when default-made. Copies share the record.
class CompactPointRef {
 public:
  CompactPointRef() = default;
  CompactPointRef(const CompactPointRef& other) noexcept;
  CompactPointRef(CompactPointRef&& other) noexcept : m_point(other.m_point) { other.m_point = nullptr; }
  CompactPointRef& operator=(const CompactPointRef& other) noexcept;
  CompactPointRef& operator=(CompactPointRef&& other) noexcept;
  ~CompactPointRef() { Release(); }

  const CompactPoint* get() const { return m_point; }
  const CompactPoint& operator*() const { return *m_point; }
  const CompactPoint* operator->() const { return m_point; }
  explicit operator bool() const { return m_point != nullptr; }
  friend bool operator==(const CompactPointRef& a, const CompactPointRef& b) { return a.m_point == b.m_point; }

 private:
  friend class CompactPoint;
  explicit CompactPointRef(CompactPoint* adopted) : m_point(adopted) {}
  void Release() noexcept;

  CompactPoint* m_point = nullptr;
};

class CompactPoint {
 public:
  // The text fields, in the order of the text block.
  enum Field : uint8_t {
    kName,
    kDescription,
    kUnit,
    kSourceType,
    kParam1,
    kParam2,
    kParam3,
    kParam4,
    kParam5,
    kParam6,
    kParam7,
    kParam8,
    kParam9,
    kParam10,
    kValueText,
    kExtText1,
    kExtText2,
    kExtText3,
    kFieldCount
  };

  static CompactPointRef Make(const DataPointEntry& entry);
  // The same for an entry whose texts are given apart, in stored form (texts[field] for every
  // field; the entry's own texts are not read) and of source kind `kind`.
  static CompactPointRef MakeStored(const DataPointEntry& numbers, PointSourceType kind,
                                    const std::string_view* texts);
  // A copy of this record with one text replaced.
  CompactPointRef WithText(Field field, std::wstring_view text) const;
  // A copy of this record with another OPC client index.
  CompactPointRef WithOpcClientIndex(int32_t index) const;

  // The record as an entry; ExpandInto reuses the storage of out's texts.
  DataPointEntry Expand() const;
  void ExpandInto(DataPointEntry& out) const;

  // A text in its stored (UTF-8) form.
  std::string_view Text(Field field) const;
  std::string_view Name() const { return std::string_view(TextBlock(), m_nameBytes); }
  std::wstring WideText(Field field) const;
  std::wstring WideName() const;
  // Whether the name is plain ASCII without zero characters.
  bool AsciiName() const { return (m_flags & kFlagAsciiName) != 0; }
  // Whether every text is plain ASCII without zero characters.
  bool AsciiTexts() const { return (m_flags & kFlagAsciiTexts) != 0; }

  PointSourceType Kind() const { return static_cast<PointSourceType>(m_kind); }
  POINT_STORE_CYCLE StoreCycle() const;
  int32_t Id() const { return m_id; }
  int32_t OpcClientIndex() const;
  // Bytes the record takes (without the allocator's own overhead).
  size_t Size() const;

 private:
  friend class CompactPointRef;
  struct Loaded;
  struct State;
  static constexpr uint8_t kFlagState = 1;
  static constexpr uint8_t kFlagAsciiName = 2;
  static constexpr uint8_t kFlagAsciiTexts = 4;
  static constexpr uint8_t kFlagLoaded = 8;

  CompactPoint() = default;
  // Makes a record of the numbers given (state null: that of a fresh entry) and the texts given in
  // stored form. Layout: this header, the Loaded block unless the header holds its numbers, the
  // State block when given, then the texts.
  static CompactPointRef Build(int32_t id, uint8_t kind, const Loaded& loaded, const State* state,
                               const std::string_view* texts);
  Loaded LoadedNumbers() const;
  // Copies the stored state into state; false (state untouched) when the record has none.
  bool StateOf(State& state) const;
  const char* Blocks() const;
  const char* TextBlock() const;

  mutable std::atomic<uint32_t> m_refs{1};
  int32_t m_id = 0;
  uint32_t m_nameBytes = 0;
  uint32_t m_textBytes = 0;
  uint8_t m_kind = 0;
  uint8_t m_flags = 0;
  // The write flag and store cycle when no Loaded block is stored.
  uint8_t m_readWrite = 0;
  int8_t m_storeCycle = 0;
};

// The stored form of texts: UTF-8 for code points, the longer forms of the original UTF-8 scheme
// for other wchar_t values (so that decoding gives back exactly what was encoded).
namespace compact_text {
// Appends the stored form of wide to out.
void AppendEncoded(std::wstring_view wide, std::string& out);
// Replaces out with the stored form of wide.
void EncodeInto(std::wstring_view wide, std::string& out);
// Replaces out with the text of a stored form.
void DecodeInto(std::string_view stored, std::wstring& out);
std::wstring Decode(std::string_view stored);
}  // namespace compact_text
