#include "dataengine/remote/pop_window.h"

#include <algorithm>

#include "platform/text/text.h"

std::atomic<int> CPopWindow::s_slideOffset{0};

CPopWindow::CPopWindow() {
  m_tools.SetLogFilePath();
  m_bitmapLoaded = CToolsFunction::CanOpenFile(CToolsFunction::GetProgramFolder() + platform::text::Utf8ToWide(kBitmapFile));
}

CPopWindow::~CPopWindow() {
  if (IsPending()) WriteChoice("yes");
}

CPopWindow::Rect CPopWindow::GetWindowRect() const {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  return {m_x, m_y, m_x + kWidth, m_y + m_height};
}

bool CPopWindow::Create(int risePeriodMs) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  m_created = true;
  m_closed = false;
  m_visible = true;
  OnCreate();
  Place(kHeight);
  m_timers[kRiseTimer] = risePeriodMs;
  return true;
}

int CPopWindow::OnCreate() { return 0; }

void CPopWindow::OnPaint() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  ++m_paintCount;
}

void CPopWindow::Place(int height) {
  m_x = m_workArea.right - m_workArea.left - kWidth;
  m_y = m_workArea.bottom - m_workArea.top - s_slideOffset.load();
  m_height = std::max(height, 0);
}

void CPopWindow::OnTimer(int timerId) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  switch (timerId) {
    case kRiseTimer:
      if (s_slideOffset.load() > kHeight) {
        m_timers.erase(kRiseTimer);
      } else {
        s_slideOffset += kStepPixels;
        Place(kHeight);
        Repaint();
      }
      break;
    case kSinkTimer:
      if (s_slideOffset.load() < 0) {
        m_timers.erase(kSinkTimer);
        m_closed = true;
        m_visible = false;
      } else {
        s_slideOffset -= kStepPixels;
        Place(s_slideOffset.load());
        Repaint();
      }
      break;
    case kCloseTimer:
      m_timers.erase(kCloseTimer);
      m_timers[kSinkTimer] = kSinkAfterDelayMs;
      break;
    default:
      break;
  }
}

bool CPopWindow::InTextRect(Point point) const {
  return point.x > m_textRect.left && point.x < m_textRect.right && point.y > m_textRect.top &&
         point.y < m_textRect.bottom;
}

bool CPopWindow::InCloseArea(Point point) const {
  // The client area is as wide as the window; the close button is its top-right corner.
  return point.x > kWidth - kBitmapWidth && point.x < kWidth && point.y > 0 && point.y < kBitmapHeight;
}

void CPopWindow::OnMouseMove(unsigned, Point point) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  const bool overText = InTextRect(point);
  m_underline = overText;
  m_textColour = overText ? kBlue : kBlack;
  Repaint();
  m_cursor = (overText || InCloseArea(point)) ? Cursor::kHand : Cursor::kArrow;
}

void CPopWindow::OnLButtonDown(unsigned, Point point) {
  std::unique_lock<std::recursive_mutex> guard(m_lock);
  if (InTextRect(point)) {
    m_underline = true;
    m_textColour = kGrey;
    Repaint();
    const Prompt prompt = m_prompt;
    guard.unlock();
    // The question may wait for a person: asked without the lock.
    bool yes = false;
    if (prompt) {
      yes = prompt(kQuestion, kQuestionTitle);
    } else {
      m_tools.WriteLogLine(CToolsFunction::WideToAnsi(std::wstring(kQuestionTitle) + L": " + kQuestion +
                                                      L" (no one to answer: No)\r\n"));
    }
    if (!yes) return;
    guard.lock();
    m_pending = false;
    WriteChoice("no");
    m_timers[kSinkTimer] = 0;
  } else if (InCloseArea(point)) {
    m_pending = false;
    WriteChoice("yes");
    m_timers[kSinkTimer] = 0;
  }
}

void CPopWindow::OnKillFocus() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (m_closeAfterFocusLoss) m_timers[kCloseTimer] = kCloseAfterFocusLossMs;
}

void CPopWindow::ShowTopmost() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (!m_created || m_closed) return;
  m_topmost = true;
  m_visible = true;
  Repaint();
}

void CPopWindow::WriteChoice(const char* value) {
  // A registry that cannot be written leaves the choice unrecorded, as the system does.
  WriteRegistryString(kRegistryKey, value, kRegistryValue);
}
