/*
 * Keeps one window per kind in a map behind a mutex: Admit opens and restarts windows, Flush
 * removes those that have ended. Both turn an ended window's count into text and then reset or
 * erase the entry, so a count is reported once.
 */
#include "dataengine/fieldbus/bacnet/repeated_lines.h"

#include "platform/text/text.h"

std::wstring CRepeatedLines::SummaryLine(const std::string& kind, int count) {
  return platform::text::FormatW(L"INFO : %d more lines of \"%ls\" in the last minute were not written.\r\n", count,
                                 platform::text::Utf8ToWide(kind).c_str());
}

bool CRepeatedLines::Admit(const std::string& kind, Clock::time_point now, std::wstring& summary) {
  summary.clear();
  std::lock_guard<std::mutex> guard(m_lock);
  const auto found = m_windows.find(kind);
  if (found == m_windows.end()) {
    m_windows.emplace(kind, Window{now, 0});
    return true;
  }
  Window& w = found->second;
  // With a one-minute window, lines at 0, 10, 59 and 60 seconds return true, false, false, true;
  // the last also carries a summary counting 2.
  if (now - w.start < m_window) {
    ++w.heldBack;
    return false;
  }
  if (w.heldBack > 0) summary = SummaryLine(kind, w.heldBack);
  w = Window{now, 0};
  return true;
}

std::vector<std::wstring> CRepeatedLines::Flush(Clock::time_point now) {
  std::vector<std::wstring> lines;
  std::lock_guard<std::mutex> guard(m_lock);
  for (auto it = m_windows.begin(); it != m_windows.end();) {
    if (now - it->second.start < m_window) {
      ++it;
      continue;
    }
    if (it->second.heldBack > 0) lines.push_back(SummaryLine(it->first, it->second.heldBack));
    // A kind erased here takes the first-line branch of Admit next time.
    it = m_windows.erase(it);
  }
  return lines;
}

int CRepeatedLines::HeldBack() {
  std::lock_guard<std::mutex> guard(m_lock);
  int count = 0;
  for (const auto& [kind, w] : m_windows) count += w.heldBack;
  return count;
}
