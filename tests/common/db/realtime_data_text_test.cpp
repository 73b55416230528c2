#include "common/db/realtime_data_text.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <random>
#include <string>
#include <vector>

#include "platform/text/text.h"

namespace {

using Zaftdatalink::CRealTimeDataEntry;
using Entries = std::vector<CRealTimeDataEntry>;

// What JsonCpp's styled writer makes of the same members set in the same order.
std::string LibraryText(const Entries& entries) {
  Json::Value root;
  for (const CRealTimeDataEntry& entry : entries) {
    root[entry.m_name] = platform::text::WideToUtf8(entry.m_value);
  }
  return Json::StyledWriter().write(root);
}

CRealTimeDataEntry Entry(const std::string& name, const std::wstring& value) { return {SystemTime{}, name, value}; }

// Texts of the kinds a site has: plain numbers mostly, and now and then quotes, backslashes,
// control characters, CJK and characters beyond the BMP.
class CRandomTexts {
 public:
  explicit CRandomTexts(unsigned seed) : m_random(seed) {}

  std::wstring Value() {
    std::wstring text;
    if (Chance(70)) return std::to_wstring(m_random() % 100000) + (Chance(50) ? L".5" : L"");
    static const std::wstring kPieces[] = {L"\"", L"\\", L"\n", L"\t", L"\x01", L"\x1f", L"\x7f", L"\u6E29\u5EA6",
                                           L"\U0001F600", L"a", L"1", L" ", L"/", std::wstring(1, L'\0')};
    for (int n = static_cast<int>(m_random() % 6); n > 0; --n) text += kPieces[m_random() % std::size(kPieces)];
    return text;
  }
  std::string Name(int i) {
    std::string name = "P_" + std::to_string(i);
    if (Chance(10)) name += "_\"q\\";
    if (Chance(10)) name += "\xE6\xB8\xA9\xE5\xBA\xA6";  // CJK in UTF-8
    if (Chance(5)) name += "\t";
    return name;
  }
  bool Chance(unsigned percent) { return m_random() % 100 < percent; }
  unsigned Next(unsigned limit) { return static_cast<unsigned>(m_random() % limit); }

 private:
  std::mt19937 m_random;
};

TEST(RealtimeDataText, WritesWhatTheJsonLibraryWrites) {
  using namespace std::string_literals;
  const std::vector<Entries> cases = {
      {},
      {Entry("AHU_1", L"21.5")},
      // A later value replaces the earlier; names in ascending byte order, high bytes last.
      {Entry("b", L"1"), Entry("a", L"2"), Entry("B", L"3"), Entry("a", L"4"), Entry("\xC3\xA9t\xC3\xA9", L"5"),
       Entry("", L"7")},
      {Entry("quote\"d", L"say \"hi\""), Entry("back\\slash", L"C:\\temp\\"), Entry("ctl", L"\t\n\r\b\f\x01\x7f")},
      {Entry("cjk", L"\u6E29\u5EA6 \u00B0C \U0001F600"), Entry("zero", L"a\0b"s), Entry("a\0b"s, L"x")},
  };
  for (const Entries& entries : cases) {
    SCOPED_TRACE(LibraryText(entries));
    Zaftdatalink::CRealtimeDataText text;
    EXPECT_EQ(text.Update(entries), LibraryText(entries));
  }
}

// Cycle after cycle the kept text equals a fresh write: values changing in place, to other lengths
// and to escaped forms, points coming and going, the order changing, names repeated.
TEST(RealtimeDataText, KeptTextMatchesTheLibraryCycleAfterCycle) {
  CRandomTexts random(20261217);
  Zaftdatalink::CRealtimeDataText text;
  Entries entries;
  for (int i = 0; i < 400; ++i) entries.push_back(Entry(random.Name(i), random.Value()));
  int next = 400;
  for (int cycle = 0; cycle < 300; ++cycle) {
    const unsigned kind = random.Next(10);
    if (kind < 6) {
      // Some values change; most cycles look like this.
      for (int n = static_cast<int>(random.Next(20)); n > 0; --n) {
        entries[random.Next(static_cast<unsigned>(entries.size()))].m_value = random.Value();
      }
    } else if (kind == 6) {
      entries.erase(entries.begin() + random.Next(static_cast<unsigned>(entries.size())));
    } else if (kind == 7) {
      entries.insert(entries.begin() + random.Next(static_cast<unsigned>(entries.size())),
                     Entry(random.Name(next++), random.Value()));
    } else if (kind == 8) {
      std::swap(entries[random.Next(static_cast<unsigned>(entries.size()))],
                entries[random.Next(static_cast<unsigned>(entries.size()))]);
    } else {
      // A name reported twice, once in a while, then gone again the next cycle.
      Entries repeated = entries;
      repeated.push_back(Entry(entries[random.Next(static_cast<unsigned>(entries.size()))].m_name, random.Value()));
      ASSERT_EQ(text.Update(repeated), LibraryText(repeated)) << "cycle " << cycle;
    }
    ASSERT_EQ(text.Update(entries), LibraryText(entries)) << "cycle " << cycle;
  }
}

// A caller that names the positions it changed gets the same text; a list of other entry objects
// (copies, another order, fewer) is compared whole whatever positions it names.
TEST(RealtimeDataText, NamedChangesGiveTheSameText) {
  CRandomTexts random(20261218);
  std::vector<CRealTimeDataEntry> store;
  for (int i = 0; i < 300; ++i) store.push_back(Entry(random.Name(i), random.Value()));
  std::vector<const CRealTimeDataEntry*> list;
  for (const CRealTimeDataEntry& entry : store) list.push_back(&entry);
  Entries copies;
  Zaftdatalink::CRealtimeDataText text;
  const auto libraryText = [&list] {
    Entries entries;
    for (const CRealTimeDataEntry* entry : list) entries.push_back(*entry);
    return LibraryText(entries);
  };
  ASSERT_EQ(text.UpdateChanged(list, {}), libraryText());
  for (int cycle = 0; cycle < 200; ++cycle) {
    std::vector<uint32_t> changed;
    const unsigned kind = random.Next(10);
    if (kind < 8) {
      for (uint32_t i = random.Next(40); i < list.size(); i += 1 + random.Next(60)) {
        const_cast<CRealTimeDataEntry*>(list[i])->m_value = random.Value();
        changed.push_back(i);
      }
    } else if (kind == 8) {
      Entries fresh;
      for (const CRealTimeDataEntry* entry : list) fresh.push_back(*entry);
      copies.swap(fresh);
      copies[random.Next(static_cast<unsigned>(copies.size()))].m_value = random.Value();
      list.clear();
      for (const CRealTimeDataEntry& entry : copies) list.push_back(&entry);
    } else {
      list.erase(list.begin() + random.Next(static_cast<unsigned>(list.size())));
      changed.push_back(0);
    }
    ASSERT_EQ(text.UpdateChanged(list, changed), libraryText()) << "cycle " << cycle;
  }
}

// The edit record: a value changed to one of the same length is exactly its quoted value's range,
// with the bytes it held; the ranges laid over a copy of the text before give the text after.
TEST(RealtimeDataText, InPlaceEditsNameExactlyTheChangedRanges) {
  using Edit = Zaftdatalink::CRealtimeDataText::Edit;
  Entries entries = {Entry("P2", L"1.5"), Entry("P1", L"ab"), Entry("P3", L"x")};
  Zaftdatalink::CRealtimeDataText text;
  text.Update(entries);
  EXPECT_EQ(text.LastEdit(), Edit::kLaidOut);
  text.Update(entries);
  EXPECT_EQ(text.LastEdit(), Edit::kNone);
  EXPECT_TRUE(text.Patches().empty());
  entries[0].m_value = L"2.5";
  const std::string& after = text.Update(entries);
  ASSERT_EQ(text.LastEdit(), Edit::kInPlace);
  ASSERT_EQ(text.Patches().size(), 1u);
  const auto& patch = text.Patches()[0];
  EXPECT_EQ(after.substr(patch.offset, patch.length), "\"2.5\"");
  EXPECT_EQ(text.Replaced(patch), "\"1.5\"");
  EXPECT_EQ(after.find("\"P2\" : ") + 7, patch.offset);
  // Another length moves what follows: the text is laid out anew.
  entries[1].m_value = L"abc";
  text.Update(entries);
  EXPECT_EQ(text.LastEdit(), Edit::kLaidOut);

  CRandomTexts random(20261219);
  std::vector<CRealTimeDataEntry> store;
  for (int i = 0; i < 300; ++i) store.push_back(Entry(random.Name(i), std::to_wstring(10000 + i)));
  std::vector<const CRealTimeDataEntry*> list;
  for (const CRealTimeDataEntry& entry : store) list.push_back(&entry);
  std::string before = text.UpdateChanged(list, {});
  int inPlace = 0;
  for (int cycle = 0; cycle < 200; ++cycle) {
    std::vector<uint32_t> changed;
    for (uint32_t i = random.Next(40); i < list.size(); i += 1 + random.Next(60)) {
      // Mostly five digits again (the same length); now and then another text.
      store[i].m_value = random.Chance(90) ? std::to_wstring(10000 + random.Next(90000)) : random.Value();
      changed.push_back(i);
    }
    const std::string& now = text.UpdateChanged(list, changed);
    if (text.LastEdit() == Edit::kInPlace) {
      ++inPlace;
      for (const auto& p : text.Patches()) {
        ASSERT_EQ(before.substr(p.offset, p.length), text.Replaced(p)) << "cycle " << cycle;
        before.replace(p.offset, p.length, now, p.offset, p.length);
      }
    } else if (text.LastEdit() == Edit::kLaidOut) {
      before = now;
    }
    ASSERT_EQ(before, now) << "cycle " << cycle;
  }
  EXPECT_GT(inPlace, 20);
}

TEST(RealtimeDataText, QuietCycleKeepsTheText) {
  Entries entries = {Entry("P2", L"1"), Entry("P1", L"2.50")};
  Zaftdatalink::CRealtimeDataText text;
  const std::string first = text.Update(entries);
  EXPECT_EQ(text.Update(entries), first);
  entries[0].m_value = L"\u6E29";
  EXPECT_EQ(text.Update(entries), "{\n   \"P1\" : \"2.50\",\n   \"P2\" : \"\\u6e29\"\n}\n");
  entries[0].m_value = L"7";
  EXPECT_EQ(text.Update(entries), "{\n   \"P1\" : \"2.50\",\n   \"P2\" : \"7\"\n}\n");
  EXPECT_EQ(text.Update({}), "null\n");
}

}  // namespace
