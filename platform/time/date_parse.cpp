/*
 * One template parser serves both wide and narrow text: a cursor walks the characters, Parse looks
 * ahead to tell a date from a bare time, and ParseTime reads the clock part for both. The result
 * is written only after the whole text has been accepted, which is what leaves the caller's value
 * untouched on failure.
 */
#include "platform/time/date_parse.h"

namespace platform::time {

namespace {

constexpr int kMinYear = 100;
constexpr int kMaxYear = 9999;

template <typename Char>
class CCursor {
 public:
  explicit CCursor(std::basic_string_view<Char> text) : m_text(text) {}

  bool AtEnd() const { return m_pos >= m_text.size(); }
  Char Peek() const { return AtEnd() ? Char(0) : m_text[m_pos]; }
  bool Take(Char c) {
    // Peek gives 0 at the end, so without the AtEnd test Take(0) would step past the text.
    if (Peek() != c || AtEnd()) return false;
    ++m_pos;
    return true;
  }
  static bool IsBlank(Char c) { return c == Char(' ') || c == Char('\t') || c == Char('\r') || c == Char('\n'); }
  static bool IsDigit(Char c) { return c >= Char('0') && c <= Char('9'); }
  // Skips blanks; returns how many were skipped.
  size_t SkipBlanks() {
    size_t start = m_pos;
    while (!AtEnd() && IsBlank(m_text[m_pos])) ++m_pos;
    return m_pos - start;
  }
  // Reads between minDigits and maxDigits decimal digits; false when fewer are present.
  bool Number(int minDigits, int maxDigits, int& value) {
    value = 0;
    int count = 0;
    while (count < maxDigits && !AtEnd() && IsDigit(m_text[m_pos])) {
      value = value * 10 + static_cast<int>(m_text[m_pos] - Char('0'));
      ++m_pos;
      ++count;
    }
    // A longer run is refused, not split: "123" with a maximum of 2 fails. The digits read stay
    // consumed either way, so a caller that wants another try must rewind.
    return count >= minDigits && !(count == maxDigits && IsDigit(Peek()));
  }
  void SkipDigits() {
    while (!AtEnd() && IsDigit(m_text[m_pos])) ++m_pos;
  }
  size_t Pos() const { return m_pos; }
  void Rewind(size_t pos) { m_pos = pos; }

 private:
  std::basic_string_view<Char> m_text;
  size_t m_pos = 0;
};

template <typename Char>
bool ParseTime(CCursor<Char>& cur, int& hour, int& minute, int& second) {
  second = 0;
  if (!cur.Number(1, 2, hour) || !cur.Take(Char(':')) || !cur.Number(1, 2, minute)) return false;
  if (cur.Take(Char(':'))) {
    if (!cur.Number(1, 2, second)) return false;
    if (cur.Take(Char('.'))) {
      // A point needs at least one digit after it: "12:30:05." fails.
      if (!CCursor<Char>::IsDigit(cur.Peek())) return false;
      cur.SkipDigits();
    }
  }
  return hour < 24 && minute < 60 && second < 60;
}

template <typename Char>
bool Parse(std::basic_string_view<Char> text, SystemTime& out) {
  CCursor<Char> cur(text);
  cur.SkipBlanks();
  int year = 1899, month = 12, day = 30, hour = 0, minute = 0, second = 0;

  // A date starts with a four-digit year and a separator; anything else must be a bare time.
  const size_t start = cur.Pos();
  int first = 0;
  const bool isDate = cur.Number(4, 4, first) && (cur.Peek() == Char('-') || cur.Peek() == Char('/'));
  cur.Rewind(start);
  if (isDate) {
    cur.Number(4, 4, year);
    // The first separator must be repeated, so "2024-01/02" is refused.
    const Char sep = cur.Peek();
    cur.Take(sep);
    if (!cur.Number(1, 2, month) || !cur.Take(sep) || !cur.Number(1, 2, day)) return false;
    // The month is checked before DaysInMonth is called with it.
    if (year < kMinYear || year > kMaxYear || month < 1 || month > 12 || day < 1 ||
        day > DaysInMonth(year, month)) {
      return false;
    }
    // 'T' counts only directly after the day. It demands a time, so "2024-01-02T" fails while
    // trailing blanks alone are fine.
    const bool tee = cur.Take(Char('T'));
    const size_t blanks = cur.SkipBlanks();
    if (!cur.AtEnd()) {
      if (!tee && blanks == 0) return false;
      if (!ParseTime(cur, hour, minute, second)) return false;
    } else if (tee) {
      return false;
    }
  } else if (!ParseTime(cur, hour, minute, second)) {
    return false;
  }
  cur.SkipBlanks();
  if (!cur.AtEnd()) return false;
  out = MakeSystemTime(year, month, day, hour, minute, second, 0);
  return true;
}

}  // namespace

bool ParseDateText(std::wstring_view text, SystemTime& out) { return Parse(text, out); }

bool ParseDateText(std::string_view text, SystemTime& out) { return Parse(text, out); }

}  // namespace platform::time
