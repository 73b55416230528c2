/*
 * Keeps the JSON text of a list of point values and edits it where only values changed. UpdateList
 * compares each entry with the text, while UpdateChanged looks only at the positions it is given.
 * Differing values gather in m_changes and m_changedText, and ApplyChanges overwrites them in
 * place or splices them into a new text. Rebuild lays everything out afresh and records the
 * offsets in m_members; each edit must keep these in step with m_text, because the next comparison
 * reads the old names and values through them.
 */
#include "common/db/realtime_data_text.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

#include "common/mq/styled_json.h"
#include "platform/text/text.h"

namespace Zaftdatalink {
namespace {

constexpr std::string_view kIndent = "   ";
constexpr std::string_view kSeparator = " : ";
// Offsets are kept in 32 bits; a larger text is rebuilt every time.
constexpr size_t kMaxIncrementalText = std::numeric_limits<uint32_t>::max() / 2;

// A character the writer copies as it is (no escape, one byte).
bool IsPlain(unsigned c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }
bool IsPlainWide(wchar_t c) { return c >= 0x20 && c < 0x80 && c != L'"' && c != L'\\'; }

uint32_t Offset(size_t offset) { return static_cast<uint32_t>(offset); }

}  // namespace

const std::string& CRealtimeDataText::Update(const std::vector<CRealTimeDataEntry>& entries) {
  std::vector<const CRealTimeDataEntry*> pointers(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) pointers[i] = &entries[i];
  return UpdateList(pointers);
}

void CRealtimeDataText::BeginEdit() {
  ++m_updates;
  m_edit = Edit::kNone;
  m_patches.clear();
  m_replaced.clear();
}

const std::string& CRealtimeDataText::UpdateList(const std::vector<const CRealTimeDataEntry*>& entries) {
  BeginEdit();
  // m_memberOf has one slot per entry of the last list, so another size means the offsets describe
  // a different list.
  if (!m_incremental || entries.size() != m_memberOf.size()) {
    Rebuild(entries);
    return m_text;
  }
  m_changes.clear();
  m_changedText.clear();
  for (size_t i = 0; i < entries.size(); ++i) {
    const uint32_t member = m_memberOf[i];
    // Nothing in m_text has been altered at this point, so a name that differs can still turn the
    // whole update into a rebuild.
    if (!NameMatches(entries[i]->m_name, m_members[member])) {
      Rebuild(entries);
      return m_text;
    }
    NoteValue(*entries[i], member);
  }
  // Kept so that UpdateChanged can recognise the same list; the pointers are compared, not the
  // entries behind them.
  m_entries = entries;
  if (!m_changes.empty()) ApplyChanges();
  return m_text;
}

const std::string& CRealtimeDataText::UpdateChanged(const std::vector<const CRealTimeDataEntry*>& entries,
                                                    const std::vector<uint32_t>& changed) {
  // Equal pointers in equal order mean that m_memberOf still fits. Names are not compared again on
  // this path, so the caller must not have changed them, and must list the position of each
  // altered value.
  if (!m_incremental || entries != m_entries) return UpdateList(entries);
  BeginEdit();
  m_changes.clear();
  m_changedText.clear();
  // Each position may be listed once only, since ApplyChanges expects one change per member.
  for (const uint32_t position : changed) NoteValue(*entries[position], m_memberOf[position]);
  if (!m_changes.empty()) ApplyChanges();
  return m_text;
}

void CRealtimeDataText::NoteValue(const CRealTimeDataEntry& entry, uint32_t member) {
  if (ValueMatches(entry.m_value, m_members[member])) return;
  const size_t begin = m_changedText.size();
  // Quoted again here because ValueMatches often decides without filling m_quoted.
  QuoteValue(entry.m_value, m_quoted);
  m_changedText += m_quoted;
  m_changes.push_back(Change{member, Offset(begin), Offset(m_changedText.size())});
}

void CRealtimeDataText::Rebuild(const std::vector<const CRealTimeDataEntry*>& entries) {
  m_edit = Edit::kLaidOut;
  m_patches.clear();
  m_replaced.clear();
  m_text.clear();
  m_members.clear();
  m_memberOf.assign(entries.size(), 0);
  m_entries = entries;
  m_incremental = false;
  // m_incremental is still false here, so the update after an empty list rebuilds too.
  if (entries.empty()) {
    m_text = "null\n";
    return;
  }
  m_order.resize(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) m_order[i] = Offset(i);
  // Ascending byte order of the names; of equal names the one listed last stays.
  std::stable_sort(m_order.begin(), m_order.end(),
                   [&entries](uint32_t a, uint32_t b) { return entries[a]->m_name < entries[b]->m_name; });
  // Four bytes cover the braces and their line breaks. A member needs 12 besides its texts (comma,
  // line break, indent 3, separator 3, four quotes), so 16 leaves a little for escapes.
  size_t bytes = 4;
  for (const CRealTimeDataEntry* entry : entries) bytes += entry->m_name.size() + entry->m_value.size() + 16;
  m_text.reserve(bytes + bytes / 8);
  m_members.reserve(entries.size());
  bool unique = true;
  m_text += '{';
  for (size_t k = 0; k < m_order.size(); ++k) {
    const CRealTimeDataEntry& entry = *entries[m_order[k]];
    if (k + 1 < m_order.size() && entries[m_order[k + 1]]->m_name == entry.m_name) {
      // A skipped entry has no member of its own and its m_memberOf slot stays 0, so the list
      // cannot be updated incrementally.
      unique = false;
      continue;
    }
    if (m_text.size() > 1) m_text += ',';
    m_text += '\n';
    m_text += kIndent;
    Member member{};
    member.nameBegin = Offset(m_text.size());
    // The library's styled writer quotes member names up to their first zero byte.
    std::string_view name = entry.m_name;
    const size_t zero = name.find('\0');
    if (zero != std::string_view::npos) {
      // The text holds only part of this name, so NameMatches could not recognise it later.
      unique = false;
      name = name.substr(0, zero);
    }
    styled_json::AppendQuoted(m_text, name);
    m_text += kSeparator;
    member.valueBegin = Offset(m_text.size());
    QuoteValue(entry.m_value, m_quoted);
    m_text += m_quoted;
    member.valueEnd = Offset(m_text.size());
    m_memberOf[m_order[k]] = Offset(m_members.size());
    m_members.push_back(member);
  }
  m_text += "\n}\n";
  m_incremental = unique && m_text.size() < kMaxIncrementalText;
}

bool CRealtimeDataText::NameMatches(const std::string& name, const Member& member) {
  const char* quoted = m_text.data() + member.nameBegin;
  // Length of the name with its quotes. For a first member named ab, nameBegin is 5 and valueBegin
  // 12, giving 12 - 3 - 5 = 4.
  const size_t length = member.valueBegin - kSeparator.size() - member.nameBegin;
  // Plain names, the usual case, stand in the text as they are.
  if (name.size() + 2 == length) {
    bool plain = true;
    for (const char c : name) plain = plain && IsPlain(static_cast<unsigned char>(c));
    if (plain) return std::memcmp(quoted + 1, name.data(), name.size()) == 0;
  }
  // Names with escapes or bytes beyond ASCII are quoted as Rebuild does and compared in that form.
  m_quoted.clear();
  styled_json::AppendQuoted(m_quoted, name);
  return m_quoted.size() == length && std::memcmp(quoted, m_quoted.data(), length) == 0;
}

bool CRealtimeDataText::ValueMatches(const std::wstring& value, const Member& member) {
  // Both quotes are left out of text and length.
  const char* text = m_text.data() + member.valueBegin + 1;
  const size_t length = member.valueEnd - member.valueBegin - 2;
  size_t k = 0;
  // Index k fits both sides only while all characters so far were plain, one byte each; the first
  // other character ends the loop.
  for (; k < value.size() && k < length; ++k) {
    const wchar_t c = value[k];
    if (!IsPlainWide(c)) break;
    if (text[k] != static_cast<char>(c)) return false;
  }
  // With value 12 against the text 123, k stops at 2 while length is 3, so they differ.
  if (k == value.size()) return k == length;
  // A plain character beyond the text's end makes the value longer than the text.
  if (IsPlainWide(value[k])) return false;
  QuoteValue(value, m_quoted);
  return m_quoted.size() == length + 2 && std::memcmp(text - 1, m_quoted.data(), length + 2) == 0;
}

void CRealtimeDataText::QuoteValue(const std::wstring& value, std::string& out) {
  out.clear();
  bool plain = true;
  for (const wchar_t c : value) plain = plain && IsPlainWide(c);
  if (plain) {
    out.reserve(value.size() + 2);
    out += '"';
    for (const wchar_t c : value) out += static_cast<char>(c);
    out += '"';
    return;
  }
  platform::text::WideToUtf8Into(value, m_utf8);
  styled_json::AppendQuoted(out, m_utf8);
}

void CRealtimeDataText::ApplyChanges() {
  // Changes arrive in entry order but members stand in name order, and the splice below walks the
  // text forward only.
  std::sort(m_changes.begin(), m_changes.end(), [](const Change& a, const Change& b) { return a.member < b.member; });
  bool sameLengths = true;
  for (const Change& change : m_changes) {
    const Member& member = m_members[change.member];
    sameLengths = sameLengths && change.textEnd - change.textBegin == member.valueEnd - member.valueBegin;
  }
  // With equal lengths no offset moves, so m_members stays as it is.
  if (sameLengths) {
    m_edit = Edit::kInPlace;
    for (const Change& change : m_changes) {
      const uint32_t offset = m_members[change.member].valueBegin;
      const uint32_t length = change.textEnd - change.textBegin;
      m_patches.push_back(Patch{offset, length, Offset(m_replaced.size())});
      // The old bytes must be saved before the memcpy overwrites them; the patch above already
      // points to where they land in m_replaced.
      m_replaced.append(m_text, offset, length);
      std::memcpy(m_text.data() + offset, m_changedText.data() + change.textBegin, length);
    }
    return;
  }
  m_edit = Edit::kLaidOut;
  // The text is copied once, the new values spliced in, and the offsets behind each one moved.
  m_spare.clear();
  m_spare.reserve(m_text.size() + m_changedText.size());
  size_t copied = 0;
  int64_t shift = 0;
  // Members before the first change keep their offsets.
  uint32_t next = m_changes.front().member;
  for (size_t c = 0; c < m_changes.size(); ++c) {
    const Change& change = m_changes[c];
    for (; next < change.member; ++next) {
      Member& moved = m_members[next];
      moved.nameBegin = Offset(moved.nameBegin + shift);
      moved.valueBegin = Offset(moved.valueBegin + shift);
      moved.valueEnd = Offset(moved.valueEnd + shift);
    }
    Member& member = m_members[change.member];
    // Copies the unchanged text up to the old value. valueBegin and valueEnd must be read here,
    // before they are set to positions in the new text.
    m_spare.append(m_text, copied, member.valueBegin - copied);
    copied = member.valueEnd;
    const int64_t oldLength = member.valueEnd - member.valueBegin;
    const int64_t newLength = change.textEnd - change.textBegin;
    member.nameBegin = Offset(member.nameBegin + shift);
    member.valueBegin = Offset(m_spare.size());
    m_spare.append(m_changedText, change.textBegin, static_cast<size_t>(newLength));
    member.valueEnd = Offset(m_spare.size());
    // Replacing "1" by "10" takes the quoted length from 3 to 4, so whatever follows moves by one
    // more byte.
    shift += newLength - oldLength;
    next = change.member + 1;
  }
  for (; next < m_members.size(); ++next) {
    Member& moved = m_members[next];
    moved.nameBegin = Offset(moved.nameBegin + shift);
    moved.valueBegin = Offset(moved.valueBegin + shift);
    moved.valueEnd = Offset(moved.valueEnd + shift);
  }
  // The tail behind the last changed value, with the closing brace.
  m_spare.append(m_text, copied, std::string::npos);
  // The old buffer becomes the spare, so its capacity serves the next splice.
  m_text.swap(m_spare);
  // A text that has grown this far is rebuilt at the next update, before offsets could outgrow 32
  // bits.
  if (m_text.size() >= kMaxIncrementalText) m_incremental = false;
}

}  // namespace Zaftdatalink
