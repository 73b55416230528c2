#include <gtest/gtest.h>

#include "common/settings/install_settings.h"
#include "dataengine/core/file_transfer/file_transfer_settings.h"
#include "tests/dataengine/filetransfer/transfer_test_support.h"

namespace {

uint32_t Ip(const wchar_t* text) {
  const auto address = ParseDottedIPv4(text);
  EXPECT_TRUE(address.has_value()) << "not an address in the test table";
  return address.value_or(0);
}

TEST(FileTransferSettingsTest, DottedAddressesAreReadStrictly) {
  struct Case {
    const wchar_t* text;
    bool valid;
  };
  const Case cases[] = {
      {L"127.0.0.1", true},      {L"0.0.0.0", true},     {L"255.255.255.255", true}, {L"192.168.001.010", true},
      {L"256.0.0.1", false},     {L"1.2.3", false},      {L"1.2.3.4.5", false},      {L"1.2.3.4 ", false},
      {L"1..3.4", false},        {L"1.2.3.4/8", false},  {L"host.example", false},   {L"", false},
      {L"1.2.3.1234", false},    {L"-1.2.3.4", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "text " << testing::PrintToString(std::wstring(c.text)));
    EXPECT_EQ(ParseDottedIPv4(c.text).has_value(), c.valid);
  }
  EXPECT_EQ(DottedIPv4Text(Ip(L"10.1.200.3")), L"10.1.200.3");
}

TEST(FileTransferSettingsTest, AllowListMatchesHostsAndNetworks) {
  CFileTransferSettings settings;
  EXPECT_EQ(settings.SetAllowList(L" 10.0.0.5 , 192.168.10.0/24,bogus, 10.0.0.300, 172.16.0.0/33 ,"), 2);
  EXPECT_EQ(settings.IgnoredEntries(), (std::vector<std::wstring>{L"bogus", L"10.0.0.300", L"172.16.0.0/33"}));
  struct Case {
    const wchar_t* peer;
    bool allowed;
  };
  const Case cases[] = {
      {L"10.0.0.5", true},       {L"10.0.0.6", false},   {L"192.168.10.1", true},
      {L"192.168.10.255", true}, {L"192.168.11.1", false},
      // An explicit list replaces the default, loopback included.
      {L"127.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "peer " << testing::PrintToString(std::wstring(c.peer)));
    EXPECT_EQ(settings.IsAllowed(Ip(c.peer)), c.allowed);
  }
}

class FileTransferSettingsIniTest : public transfertest::ProgramFolderTest {};

TEST_F(FileTransferSettingsIniTest, DefaultAllowsLoopbackAndTheRedundancyPeerOnly) {
  transfertest::WriteFile(settings::CoreIniPath(), "[zaftmaster]\nRedundencyIP=10.20.30.40\n");
  const CFileTransferSettings settings = CFileTransferSettings::ReadFromIni(settings::CoreIniPath());
  EXPECT_EQ(settings.BindAddress(), 0u);
  EXPECT_TRUE(settings.IsAllowed(Ip(L"127.0.0.1")));
  EXPECT_TRUE(settings.IsAllowed(Ip(L"127.8.9.10")));
  EXPECT_TRUE(settings.IsAllowed(Ip(L"10.20.30.40")));
  EXPECT_FALSE(settings.IsAllowed(Ip(L"10.20.30.41")));
  EXPECT_FALSE(settings.IsAllowed(Ip(L"192.168.1.20")));
  EXPECT_TRUE(settings.IgnoredEntries().empty());

  // Without an ini file: loopback alone, all interfaces.
  const CFileTransferSettings missing = CFileTransferSettings::ReadFromIni((m_folder / "none.ini").string());
  EXPECT_TRUE(missing.IsAllowed(Ip(L"127.0.0.1")));
  EXPECT_FALSE(missing.IsAllowed(Ip(L"10.20.30.40")));
}

TEST_F(FileTransferSettingsIniTest, ConfiguredBindAddressAndAllowList) {
  transfertest::WriteFile(settings::CoreIniPath(),
                          "[zaftmaster]\nRedundencyIP=10.20.30.40\n"
                          "[filetransfer]\nbindaddress=127.0.0.2\nallowlist=192.168.1.20, 127.0.0.1\n");
  const CFileTransferSettings settings = CFileTransferSettings::ReadFromIni(settings::CoreIniPath());
  EXPECT_EQ(settings.BindAddress(), Ip(L"127.0.0.2"));
  EXPECT_TRUE(settings.IsAllowed(Ip(L"192.168.1.20")));
  EXPECT_TRUE(settings.IsAllowed(Ip(L"127.0.0.1")));
  EXPECT_FALSE(settings.IsAllowed(Ip(L"127.0.0.2")));
  EXPECT_FALSE(settings.IsAllowed(Ip(L"10.20.30.40")));

  // An unreadable bind address is reported and leaves all interfaces.
  transfertest::WriteFile(settings::CoreIniPath(), "[filetransfer]\nbindaddress=eth0\n");
  const CFileTransferSettings bad = CFileTransferSettings::ReadFromIni(settings::CoreIniPath());
  EXPECT_EQ(bad.BindAddress(), 0u);
  EXPECT_EQ(bad.IgnoredEntries(), std::vector<std::wstring>{L"eth0"});
}

TEST_F(FileTransferSettingsIniTest, DownloadLimits) {
  const CFileTransferSettings defaults = CFileTransferSettings::ReadFromIni(settings::CoreIniPath());
  EXPECT_EQ(defaults.KeepVersions(), 10);
  EXPECT_EQ(defaults.MaxSeconds(), 600);
  EXPECT_EQ(defaults.MinBytesPerSecond(), 1024);

  transfertest::WriteFile(settings::CoreIniPath(),
                          "[filetransfer]\nkeepversions= 3 \nmaxseconds=120\nminbytespersecond=0\n");
  const CFileTransferSettings read = CFileTransferSettings::ReadFromIni(settings::CoreIniPath());
  EXPECT_EQ(read.KeepVersions(), 3);
  EXPECT_EQ(read.MaxSeconds(), 120);
  EXPECT_EQ(read.MinBytesPerSecond(), 0);
  EXPECT_TRUE(read.IgnoredEntries().empty());

  // Text that is no count keeps the default and is reported; a zero limit is raised to one.
  transfertest::WriteFile(settings::CoreIniPath(), "[filetransfer]\nkeepversions=0\nmaxseconds=ten\nminbytespersecond=-5\n");
  const CFileTransferSettings odd = CFileTransferSettings::ReadFromIni(settings::CoreIniPath());
  EXPECT_EQ(odd.KeepVersions(), 1);
  EXPECT_EQ(odd.MaxSeconds(), 600);
  EXPECT_EQ(odd.MinBytesPerSecond(), 1024);
  EXPECT_EQ(odd.IgnoredEntries(), (std::vector<std::wstring>{L"maxseconds=ten", L"minbytespersecond=-5"}));
}

}  // namespace
