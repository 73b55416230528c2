#pragma once
// The text of the Redis key realtime_data: a JSON object point name -> value text in the styled
// form of JsonCpp's StyledWriter (members in ascending byte order of their names, of equal names
// the one listed last; names quoted up to their first zero byte), the same bytes CValuesPackage
// makes. The text is kept between cycles: when the same names come in the same order as last
// time, only the values that changed are rewritten, so a quiet cycle compares and copies nothing
// else.
//
// Each call also tells how the text changed against the call before (LastEdit): not at all,
// values rewritten in place without moving anything (with the byte ranges rewritten and the
// bytes they held, so a copy of the text elsewhere can be brought up to date by those ranges
// alone), or laid out anew.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/db/realtime_data_entry.h"

namespace Zaftdatalink {

class CRealtimeDataText {
 public:
  // Brings the text up to date with entries (names UTF-8, values wide) and returns it; "null\n"
  // for no entries. The reference stays valid until the next call.
  const std::string& Update(const std::vector<CRealTimeDataEntry>& entries);
  // The same for entries held elsewhere, in list order.
  const std::string& UpdateList(const std::vector<const CRealTimeDataEntry*>& entries);
  // The same for a caller that knows what changed since its last call: when entries are the
  // very objects of that call, in the same order, only those at the positions changed (ascending)
  // may hold another value than they held then, and only those are looked at. Other entries are
  // taken as UpdateList takes them.
  const std::string& UpdateChanged(const std::vector<const CRealTimeDataEntry*>& entries,
                                   const std::vector<uint32_t>& changed);

  // The text as the last call left it ("" before the first).
  const std::string& Text() const { return m_text; }

  // How the last call changed the text against the one before.
  enum class Edit { kNone, kInPlace, kLaidOut };
  Edit LastEdit() const { return m_edit; }
  // kInPlace: the byte ranges of the text the last call rewrote, in ascending offset order, each
  // with the bytes it held before (Replaced).
  struct Patch {
    uint32_t offset;
    uint32_t length;
    uint32_t replacedBegin;  // in the replaced bytes
  };
  const std::vector<Patch>& Patches() const { return m_patches; }
  std::string_view Replaced(const Patch& patch) const {
    return std::string_view(m_replaced).substr(patch.replacedBegin, patch.length);
  }
  // Calls made so far (Update, UpdateList, UpdateChanged): a reader of LastEdit sees by it whether
  // it missed one.
  uint64_t Updates() const { return m_updates; }

 private:
  // Offsets into m_text of one member: its quoted name, and its quoted value [valueBegin, valueEnd).
  struct Member {
    uint32_t nameBegin;
    uint32_t valueBegin;
    uint32_t valueEnd;
  };
  struct Change {
    uint32_t member;
    uint32_t textBegin;  // of the new quoted value in m_changedText
    uint32_t textEnd;
  };

  void Rebuild(const std::vector<const CRealTimeDataEntry*>& entries);
  // Queues the entry's value for its member when it differs from the text's.
  void NoteValue(const CRealTimeDataEntry& entry, uint32_t member);
  // Whether the member's name and value in the text are those of entry; false on a different name.
  bool NameMatches(const std::string& name, const Member& member);
  bool ValueMatches(const std::wstring& value, const Member& member);
  // The value quoted as the writer quotes it, into out (replaced).
  void QuoteValue(const std::wstring& value, std::string& out);
  void ApplyChanges();
  // Starts the edit record of a call.
  void BeginEdit();

  std::string m_text;
  std::vector<Member> m_members;    // in text order
  std::vector<uint32_t> m_memberOf;  // for each entry position of the last call, its member
  std::vector<const CRealTimeDataEntry*> m_entries;  // the entries of the last call
  // Only with unique names free of zero bytes does a position stand for exactly one member.
  bool m_incremental = false;

  // Working storage, kept for its capacity.
  std::vector<uint32_t> m_order;
  std::vector<Change> m_changes;
  std::string m_changedText;
  std::string m_spare;
  std::string m_utf8;
  std::string m_quoted;

  // The edit record of the last call.
  Edit m_edit = Edit::kNone;
  std::vector<Patch> m_patches;
  std::string m_replaced;
  uint64_t m_updates = 0;
};

}  // namespace Zaftdatalink
