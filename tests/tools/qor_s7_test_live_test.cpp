// The qorS7Test program, copied into a scratch folder with its config.ini, against node-snap7's
// S7Server on 127.0.0.2:102.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/ini/ini_file.h"
#include "platform/service/service.h"
#include "platform/text/text.h"
#include "tests/dataengine/fieldbus/s7/s7_peer.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;

constexpr char kBind[] = "127.0.0.2";
constexpr int kRunTimeoutMs = 60000;

// DB1 of 128 bytes with FF FF FF FF at byte 100.
std::string Db1() { return "DB1:128:" + std::string(200, '0') + "ffffffff"; }

class LiveQorS7Test : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder = testenv::ScratchDir("qor_s7_test_live");
    m_program = m_folder / "qorS7Test";
    fs::copy_file(QOR_S7TEST_BINARY, m_program);
    ASSERT_TRUE(s7test::PortFree(kBind, 102)) << "port 102 of " << kBind << " is in use; the S7 tests need it";
    ASSERT_TRUE(m_server.Start(kBind, {Db1()}, (m_folder / "s7_server.out").string())) << m_server.Output();
  }

  // Writes config.ini (input and output lines as given), runs the copy and returns its output.
  std::string Run(const std::string& input, const std::string& output = "") {
    std::ofstream((m_folder / "config.ini").string()) << "[input]\n" << input << "[output]\n" << output;
    const platform::service::CommandResult result = platform::service::RunProgram({m_program.string()}, kRunTimeoutMs);
    EXPECT_TRUE(result.started && !result.timedOut);
    EXPECT_EQ(result.exitCode, 0);
    return result.output;
  }
  std::string Output(const wchar_t* key) {
    const auto value = platform::ini::ReadProfileValue(L"output", key, (m_folder / "config.ini").string());
    return value ? platform::text::WideToUtf8(*value) : "<missing>";
  }

  fs::path m_folder;
  fs::path m_program;
  s7test::S7ServerPeer m_server;
};

TEST_F(LiveQorS7Test, WritesThenReadsAFloat) {
  const std::string console =
      Run("ip=127.0.0.2\nrack=0\nslot=1\naddress=DB1,REAL0\nwriteEnabled=1\nwriteValue=12.5\nreadCount=3\n");
  EXPECT_EQ(Output(L"connect"), "1");
  EXPECT_EQ(Output(L"writeSuccess"), "1");
  EXPECT_EQ(Output(L"value"), "12.500000,12.500000,12.500000");
  EXPECT_NE(console.find("qorS7Test Started. Version: 0.0.5\r\nManual Connect\r\nSuccess!\r\n"), std::string::npos)
      << console;
  EXPECT_NE(console.find("3 times: read success: 12.500000 \r\n"), std::string::npos) << console;
}

TEST_F(LiveQorS7Test, AutoConnectAndUnsignedDoubleWord) {
  Run("ip=127.0.0.2\naddress=VD100\n");
  EXPECT_EQ(Output(L"connect"), "1");
  EXPECT_EQ(Output(L"rack"), "0");
  EXPECT_EQ(Output(L"slot"), "3");
  EXPECT_EQ(Output(L"value"), "4294967295.000000");
}

// A value beyond the type's range is refused, never cut to its low byte (300 would store 44).
TEST_F(LiveQorS7Test, ByteWriteBeyondAByteIsRefused) {
  const std::string console = Run("ip=127.0.0.2\nrack=0\nslot=1\naddress=DB1,BYTE4\nwriteEnabled=1\nwriteValue=300\n");
  EXPECT_EQ(Output(L"writeSuccess"), "0");
  EXPECT_NE(console.find("ERROR: S7 write of DB1,BYTE4->300 refused: beyond what VT_UI1 holds (0 to 255)\r\n"
                         "Write Failed\r\n"),
            std::string::npos)
      << console;
  EXPECT_EQ(Output(L"value"), "0.000000");
  std::string bytes;
  ASSERT_EQ(s7test::RunS7Client({"read", kBind, "DB1", "4", "1"}, bytes), 0) << bytes;
  EXPECT_EQ(bytes, "00");
}

TEST_F(LiveQorS7Test, NothingListening) {
  Run("ip=127.0.0.4\naddress=DB1,REAL0\nreadCount=2\n", "rack=1\nslot=2\n");
  EXPECT_EQ(Output(L"connect"), "0");
  EXPECT_EQ(Output(L"rack"), "");
  EXPECT_EQ(Output(L"slot"), "");
  EXPECT_EQ(Output(L"value"), "None,None");
}

}  // namespace
