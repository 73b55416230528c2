#pragma once
// The update notice: a small window that slides up from the bottom-right corner of the work area,
// tells the operator that update files have arrived and asks whether to upgrade now. The choice is
// kept in the registry value HasUpdateFiles ("yes": files wait, "no": upgrade now), which an
// updater reads.
//
// Headless form: the window is its state (place, size, shown, closed, timers, colours, cursor).
// The owner delivers the messages by calling the handlers (OnTimer for each timer tick) and sets
// the work area (1920 x 1080 by default). Painting draws nothing. The question goes to a prompt
// the owner installs (called without the window's lock held); without one it is logged and the
// answer is No. Thread-safe: the link shows the window from its reader thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "common/tools/tools_function.h"

class CPopWindow {
 public:
  struct Point {
    int x = 0;
    int y = 0;
  };
  struct Rect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
  };
  enum class Cursor { kArrow, kHand };
  // Yes is true.
  using Prompt = std::function<bool(const std::wstring& text, const std::wstring& title)>;

  static constexpr int kWidth = 181;
  static constexpr int kHeight = 116;
  static constexpr int kRiseTimer = 10;
  static constexpr int kSinkTimer = 11;
  static constexpr int kCloseTimer = 12;
  static constexpr int kStepPixels = 3;
  static constexpr int kCloseAfterFocusLossMs = 3000;
  static constexpr int kSinkAfterDelayMs = 20;
  static constexpr int kBitmapWidth = 41;
  static constexpr int kBitmapHeight = 25;
  static constexpr uint32_t kBlack = 0x000000;
  static constexpr uint32_t kBlue = 0xFF0000;  // COLORREF order: blue in the high byte
  static constexpr uint32_t kGrey = 0x808080;
  static constexpr const char* kRegistryKey = "Software\\ZAFTTechApp\\UpdateFiles";
  static constexpr const char* kRegistryValue = "HasUpdateFiles";
  static constexpr const wchar_t* kNotice = L"有文件需要更新,\r\n需要立即升级,请点击...\r\n";
  static constexpr const wchar_t* kQuestion = L"确定要进行升级吗?";
  static constexpr const wchar_t* kQuestionTitle = L"提示";
  static constexpr const char* kBitmapFile = "Images/popup_close.bmp";

  // Notes whether the close bitmap beside the program can be read.
  CPopWindow();
  // A choice still pending is recorded as "yes".
  ~CPopWindow();
  CPopWindow(const CPopWindow&) = delete;
  CPopWindow& operator=(const CPopWindow&) = delete;

  // Creates the window (181 x 116, at the bottom of the work area, risen by the slide offset) and
  // starts the rise timer with the given period.
  bool Create(int risePeriodMs);
  int OnCreate();
  // Draws nothing.
  void OnPaint();
  void OnTimer(int timerId);
  void OnLButtonDown(unsigned flags, Point point);
  void OnMouseMove(unsigned flags, Point point);
  void OnKillFocus();
  void EnableWindow() { Set(m_enabled, true); }
  void DisableWindow() { Set(m_enabled, false); }
  // Brings a created window to the front: topmost, active and shown, without moving it.
  void ShowTopmost();

  void SetWorkArea(const Rect& area) { Set(m_workArea, area); }
  void SetPrompt(Prompt prompt) { Set(m_prompt, std::move(prompt)); }
  void SetPending(bool pending) { Set(m_pending, pending); }
  void SetCloseAfterFocusLoss(bool on) { Set(m_closeAfterFocusLoss, on); }

  bool IsCreated() const { return Get(m_created); }
  bool IsVisible() const { return Get(m_visible); }
  bool IsTopmost() const { return Get(m_topmost); }
  bool IsClosed() const { return Get(m_closed); }
  bool IsEnabled() const { return Get(m_enabled); }
  bool IsPending() const { return Get(m_pending); }
  bool IsUnderlined() const { return Get(m_underline); }
  bool HasBitmap() const { return m_bitmapLoaded; }
  uint32_t GetTextColour() const { return Get(m_textColour); }
  Cursor GetCursor() const { return Get(m_cursor); }
  const std::wstring& GetText() const { return m_text; }
  // The window's place in screen pixels.
  Rect GetWindowRect() const;
  // Running timers and their periods in milliseconds.
  std::map<int, int> GetTimers() const { return Get(m_timers); }
  int GetPaintCount() const { return Get(m_paintCount); }

  // How far pop-ups have risen; one value for the whole process.
  static int GetSlideOffset() { return s_slideOffset.load(); }
  static void SetSlideOffsetForTesting(int offset) { s_slideOffset.store(offset); }

 private:
  template <typename T>
  T Get(const T& field) const {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return field;
  }
  template <typename T, typename V>
  void Set(T& field, V&& value) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    field = std::forward<V>(value);
  }
  bool InTextRect(Point point) const;
  bool InCloseArea(Point point) const;
  void Place(int height);
  void Repaint() { OnPaint(); }
  void WriteChoice(const char* value);

  static std::atomic<int> s_slideOffset;

  mutable std::recursive_mutex m_lock;  // every field below
  std::wstring m_text = kNotice;
  Rect m_textRect{30, 50, 180, 80};
  uint32_t m_textColour = kBlack;
  bool m_underline = false;
  bool m_bitmapLoaded = false;
  bool m_closeAfterFocusLoss = false;
  bool m_pending = false;
  CToolsFunction m_tools;

  Rect m_workArea{0, 0, 1920, 1080};
  Prompt m_prompt;
  bool m_created = false;
  bool m_visible = false;
  bool m_topmost = false;
  bool m_closed = false;
  bool m_enabled = true;
  int m_x = 0;
  int m_y = 0;
  int m_height = 0;
  Cursor m_cursor = Cursor::kArrow;
  std::map<int, int> m_timers;
  int m_paintCount = 0;
};
