// The update notice, headless: its slide, mouse, clicks and the choice kept in the registry.
#include "dataengine/remote/pop_window.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/files/files.h"
#include "platform/registry/registry.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using Point = CPopWindow::Point;

class PopWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder = testenv::ScratchDir("pop_window");
    platform::files::SetProgramFolderForTesting(m_folder.string());
    platform::registry::SetConfigFolderForTesting((m_folder / "config").string());
    CPopWindow::SetSlideOffsetForTesting(0);
  }
  void TearDown() override {
    platform::registry::SetConfigFolderForTesting("");
    platform::files::SetProgramFolderForTesting("");
  }
  static std::optional<std::string> Choice() {
    return platform::registry::ReadString(CPopWindow::kRegistryKey, CPopWindow::kRegistryValue);
  }
  // A window risen all the way in a 1920 x 1080 work area.
  static void Rise(CPopWindow& window) {
    ASSERT_TRUE(window.Create(10));
    for (int tick = 0; tick < 40; ++tick) window.OnTimer(CPopWindow::kRiseTimer);
  }

  fs::path m_folder;
};

TEST_F(PopWindowTest, RisesThreePixelsATickAndStopsPast116) {
  CPopWindow window;
  ASSERT_TRUE(window.Create(10));
  EXPECT_EQ(window.GetTimers().count(CPopWindow::kRiseTimer), 1u);
  for (int tick = 1; tick <= 39; ++tick) window.OnTimer(CPopWindow::kRiseTimer);
  EXPECT_EQ(CPopWindow::GetSlideOffset(), 117);
  const CPopWindow::Rect placed = window.GetWindowRect();
  EXPECT_EQ(placed.left, 1920 - 181);
  EXPECT_EQ(placed.top, 1080 - 117);
  EXPECT_EQ(placed.bottom - placed.top, 116) << "the rising window keeps its full height";
  EXPECT_EQ(window.GetTimers().count(CPopWindow::kRiseTimer), 1u);
  window.OnTimer(CPopWindow::kRiseTimer);
  EXPECT_EQ(CPopWindow::GetSlideOffset(), 117);
  EXPECT_EQ(window.GetTimers().count(CPopWindow::kRiseTimer), 0u);
}

TEST_F(PopWindowTest, MouseOverTextOrCloseAreaShowsTheHand) {
  CPopWindow window;
  struct Case {
    Point at;
    bool underline;
    uint32_t colour;
    CPopWindow::Cursor cursor;
  };
  const Case cases[] = {
      {{100, 60}, true, CPopWindow::kBlue, CPopWindow::Cursor::kHand},     // over the text
      {{30, 60}, false, CPopWindow::kBlack, CPopWindow::Cursor::kArrow},   // on its edge: outside
      {{160, 10}, false, CPopWindow::kBlack, CPopWindow::Cursor::kHand},   // the close area
      {{140, 10}, false, CPopWindow::kBlack, CPopWindow::Cursor::kArrow},  // its edge
      {{10, 100}, false, CPopWindow::kBlack, CPopWindow::Cursor::kArrow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.at.x) + "," + std::to_string(c.at.y));
    window.OnMouseMove(0, c.at);
    EXPECT_EQ(window.IsUnderlined(), c.underline);
    EXPECT_EQ(window.GetTextColour(), c.colour);
    EXPECT_EQ(window.GetCursor(), c.cursor);
  }
}

TEST_F(PopWindowTest, YesToTheQuestionRecordsNoAndSinksUntilClosed) {
  CPopWindow window;
  Rise(window);
  std::wstring asked;
  window.SetPrompt([&](const std::wstring& text, const std::wstring& title) {
    asked = title + L"|" + text;
    return true;
  });
  window.SetPending(true);
  window.OnLButtonDown(0, {100, 60});
  EXPECT_EQ(asked, L"提示|确定要进行升级吗?");
  EXPECT_EQ(Choice(), "no");
  EXPECT_FALSE(window.IsPending());
  ASSERT_EQ(window.GetTimers().count(CPopWindow::kSinkTimer), 1u);

  window.OnTimer(CPopWindow::kSinkTimer);
  EXPECT_EQ(CPopWindow::GetSlideOffset(), 114);
  EXPECT_EQ(window.GetWindowRect().bottom - window.GetWindowRect().top, 114);
  int ticks = 1;
  while (!window.IsClosed() && ticks < 100) {
    window.OnTimer(CPopWindow::kSinkTimer);
    ++ticks;
  }
  EXPECT_TRUE(window.IsClosed());
  EXPECT_EQ(ticks, 41) << "39 ticks to 0, one to -3, one to close";
  EXPECT_EQ(window.GetTimers().count(CPopWindow::kSinkTimer), 0u);
}

TEST_F(PopWindowTest, NoOrNoPromptLeavesTheWindowWithGreyText) {
  for (const bool withPrompt : {true, false}) {
    SCOPED_TRACE(withPrompt ? "answered No" : "no prompt installed");
    CPopWindow::SetSlideOffsetForTesting(0);
    CPopWindow window;
    Rise(window);
    if (withPrompt) window.SetPrompt([](const std::wstring&, const std::wstring&) { return false; });
    window.OnLButtonDown(0, {100, 60});
    EXPECT_EQ(window.GetTextColour(), CPopWindow::kGrey);
    EXPECT_TRUE(window.IsUnderlined());
    EXPECT_EQ(window.GetTimers().count(CPopWindow::kSinkTimer), 0u);
    EXPECT_FALSE(window.IsClosed());
    EXPECT_EQ(Choice(), std::nullopt);
  }
  std::ifstream log(m_folder / "LogFile.dat", std::ios::binary);
  const std::string logged((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(logged.find("(no one to answer: No)"), std::string::npos) << "the unanswered question is logged";
}

TEST_F(PopWindowTest, CloseAreaAndAPendingChoiceRecordYes) {
  {
    CPopWindow window;
    Rise(window);
    window.SetPending(true);
    window.OnLButtonDown(0, {170, 5});
    EXPECT_EQ(Choice(), "yes");
    EXPECT_EQ(window.GetTimers().at(CPopWindow::kSinkTimer), 0);
  }
  ASSERT_TRUE(platform::registry::DeleteValue(CPopWindow::kRegistryKey, CPopWindow::kRegistryValue));
  {
    CPopWindow window;
    window.SetPending(true);
  }
  EXPECT_EQ(Choice(), "yes") << "destroyed with the choice pending";
}

TEST_F(PopWindowTest, FocusLossClosesAfterTheDelayWhenAsked) {
  CPopWindow window;
  Rise(window);
  window.OnKillFocus();
  EXPECT_EQ(window.GetTimers().count(CPopWindow::kCloseTimer), 0u);
  window.SetCloseAfterFocusLoss(true);
  window.OnKillFocus();
  EXPECT_EQ(window.GetTimers().at(CPopWindow::kCloseTimer), 3000);
  window.OnTimer(CPopWindow::kCloseTimer);
  EXPECT_EQ(window.GetTimers().count(CPopWindow::kCloseTimer), 0u);
  EXPECT_EQ(window.GetTimers().at(CPopWindow::kSinkTimer), 20);
}

TEST_F(PopWindowTest, TheCloseBitmapIsLoadedWhenReadable) {
  EXPECT_FALSE(CPopWindow().HasBitmap());
  fs::create_directories(m_folder / "Images");
  std::ofstream(m_folder / "Images" / "popup_close.bmp") << "BM";
  EXPECT_TRUE(CPopWindow().HasBitmap());
}

}  // namespace
