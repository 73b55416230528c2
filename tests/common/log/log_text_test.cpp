// Long statements and values in log lines: the beginning and the full length, never the whole text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/db/database_session.h"
#include "common/log/log_text.h"
#include "platform/files/files.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using logtext::kMaxLoggedChars;

TEST(LogText, LongTextsKeepTheirBeginningAndLength) {
  const std::wstring limit(kMaxLoggedChars, L'a');
  EXPECT_EQ(logtext::ClipForLog(L"short"), L"short");
  EXPECT_EQ(logtext::ClipForLog(limit), limit);
  EXPECT_EQ(logtext::ClipForLog(limit + L"bc"), limit + L"...(1002 characters)");

  // UTF-8 is counted and cut in characters: three bytes each here.
  std::string wide;
  for (size_t i = 0; i < kMaxLoggedChars + 5; ++i) wide += "\xE6\xB8\xA9";  // 温
  EXPECT_EQ(logtext::ClipUtf8ForLog(wide), std::wstring(kMaxLoggedChars, L'温') + L"...(1005 characters)");
  EXPECT_EQ(logtext::ClipUtf8ForLog(wide.substr(0, 3 * kMaxLoggedChars)), std::wstring(kMaxLoggedChars, L'温'));
}

TEST(LogText, RefusedStatementInTheErrorFileIsClipped) {
  const fs::path folder = testenv::ScratchDir("log_text_refused_statement");
  platform::files::SetProgramFolderForTesting(folder.string());
  const std::string statement = "insert into t values ('" + std::string(10 * 1024 * 1024, 'x') + "')";
  CDatabaseSeesion session;
  ASSERT_TRUE(session.LogErrorWithData("insert realtimedata_input err", "Data too long", statement));
  ASSERT_TRUE(session.LogError("err pointname:", std::string(5000, 'v')));
  platform::files::SetProgramFolderForTesting("");

  std::string text;
  for (const auto& file : fs::directory_iterator(folder / "log")) {
    std::ifstream in(file.path(), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    text += content.str();
  }
  EXPECT_LT(text.size(), 3 * kMaxLoggedChars);
  EXPECT_NE(text.find("insert into t values ('xxx"), std::string::npos);
  EXPECT_NE(text.find("...(" + std::to_string(statement.size()) + " characters)"), std::string::npos);
  EXPECT_NE(text.find("...(5000 characters)"), std::string::npos);
}

}  // namespace
