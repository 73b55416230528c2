// The DTU sender over TCP against the centre simulator tests/peers/dtu_centre.py: every package
// kind in order, summaries and resending, files, received commands, update and lost files with
// hostile archives, and reconnecting after the centre restarted.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/db/realtime_db_access.h"
#include "common/tools/text_functions.h"
#include "dataengine/core/manager/datalink_manager.h"
#include "dataengine/remote/dtu_sender.h"
#include "dataengine/remote/dtu_server_frames.h"
#include "dataengine/remote/tcp_data_sender.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "tests/dataengine/fieldbus/sim_peer.h"
#include "tests/dataengine/remote/dtu_test_support.h"
#include "tests/support/e2e_support.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using dtutest::CentreFrames;
using dtutest::Contains;
using dtutest::WaitUntil;

// Both constants must stand for the same instant: the tests pass kTime to the sender and build the
// expected frames from kTimeText.
const SystemTime kTime = platform::time::MakeSystemTime(2024, 3, 5, 7, 8, 9);
constexpr char kTimeText[] = "2024-03-05 07:08:09";

// Gives each test a scratch program folder, a running centre simulator and a sender already linked
// to it. What the sender sends is checked in the centre's log. What the centre sends is scripted
// through CentreSends and checked through the sender's getters, its error log and the files below
// m_folder.
class DtuTcpTest : public ::testing::Test {
 protected:
  // The order matters. The folder is redirected before the sender exists, so that logs and
  // received files land in the scratch folder, and the centre starts first because the sender
  // needs its port. Waiting for the accept means that a test body starts with the link up.
  void SetUp() override {
    m_folder = testenv::ScratchDir("dtu_tcp").string();
    platform::files::SetProgramFolderForTesting(m_folder);
    platform::console::SetEnabled(false);
    ASSERT_TRUE(m_centre.Start()) << m_centre.Output();
    m_sender = dtutest::MakeTcpSender(m_centre.Port());
    ASSERT_TRUE(m_sender->InitDTU());
    ASSERT_TRUE(m_centre.WaitFor("accept", 1, 30000));
  }
  // Runs after a failed SetUp too, and after a test that released m_sender, hence the null check.
  // The sender stops while the centre is still there, and the program folder is put back only when
  // no sender is left to write into it. Exit may already have been called by the test.
  void TearDown() override {
    if (m_sender) m_sender->Exit();
    m_sender.reset();
    m_centre.Stop();
    platform::console::SetEnabled(true);
    platform::files::SetProgramFolderForTesting("");
  }

  // Waits until the centre logged count frames (lines "frame …"); their texts.
  std::vector<std::string> Frames(std::size_t count) {
    std::vector<std::string> frames;
    // The predicate stores each reading of the log, so after a timeout the frames that did arrive
    // are still returned and a failed comparison shows them. More than count frames can come back
    // if the centre has logged more.
    WaitUntil([&] { return (frames = CentreFrames(m_centre.Log())).size() >= count; }, 30000);
    return frames;
  }
  // Sends a centre script and waits until the simulator has sent it.
  void CentreSends(const std::string& actions) {
    const std::string name = dtutest::QueueCentreActions(m_centre.Folder(), actions);
    // This proves only that the simulator has sent the script, not that the sender has handled it,
    // so callers wait again for the effect. A failed assertion here leaves this helper, not the
    // calling test.
    ASSERT_TRUE(m_centre.WaitFor("sent " + name, 1, 60000)) << m_centre.Output();
  }
  std::vector<std::vector<std::string>> RowsWithin(int timeoutMs) {
    std::vector<std::vector<std::string>> rows;
    // Stops at the first call that delivers rows. Rows of a block handled later are not collected,
    // and a timeout gives an empty list.
    WaitUntil([&] { return m_sender->GetReceiveDTUServerEvent(rows); }, timeoutMs);
    return rows;
  }
  std::string ErrorLog() {
    const SystemTime now = platform::time::LocalNow();
    // The log carries the local date in its name. The name is formed anew on each call, so a
    // polling wait follows a change of day.
    return e2e::ReadFileText(m_folder + platform::text::Format("/log/core_err_%d_%02d_%02d.log", now.wYear,
                                                               now.wMonth, now.wDay));
  }
  // Files below the program folder, relative, sorted (logs left out).
  std::vector<std::string> FilesBelow(const std::string& sub) {
    std::vector<std::string> out;
    if (!fs::exists(m_folder + "/" + sub)) return out;
    // The iterator yields directories as well as files, so an unpacked "d/w" appears as both
    // "fileupdate/d" and "fileupdate/d/w". Its order is unspecified, so the list is sorted before
    // it is compared.
    for (const auto& entry : fs::recursive_directory_iterator(m_folder + "/" + sub)) {
      out.push_back(fs::relative(entry.path(), m_folder).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string m_folder;
  simtest::SimPeer m_centre{"dtu_centre.py", "dtu_centre"};
  // Declared after the centre, so that it is destroyed first if TearDown has not already reset it.
  std::unique_ptr<CDTUSender> m_sender;
};

TEST_F(DtuTcpTest, EveryPackageKindGoesOutInOrder) {
  EXPECT_TRUE(m_sender->SendData(kTime, "a,1;b,2;"));
  EXPECT_TRUE(m_sender->SendWarningData(kTime, "w;"));
  EXPECT_TRUE(m_sender->SendWarnigOperationData(kTime, "wo;"));
  EXPECT_TRUE(m_sender->SendUserOperationData(kTime, "uo;"));
  EXPECT_TRUE(m_sender->SendUnit01(kTime, "k,v;"));
  EXPECT_TRUE(m_sender->SendCmdState(kTime, 3, -4, "done"));
  EXPECT_TRUE(m_sender->SendHeartBeat(kTime));
  EXPECT_TRUE(m_sender->SendExecuteLog(kTime, "started"));
  EXPECT_TRUE(m_sender->SendCoreStart("site1"));
  EXPECT_TRUE(m_sender->SendUpdateFileAck(7, "ok"));
  EXPECT_TRUE(m_sender->SendFile(""));
  // The pending text goes out through the SendData without arguments. Unlike the first call it
  // gets no DTU_P_BASE and DTU_P_INDEX entries and no cfg frame after it.
  m_sender->SetPendingRealData(kTime, "p,9;");
  EXPECT_TRUE(m_sender->SendData());
  EXPECT_FALSE(m_sender->SendWarningData(kTime, "")) << "an empty text sends nothing";
  const unsigned char raw[] = {'r', 'a', 'w', '\n', 0};
  // The length decides what is sent, not the zero at the end: 3 of the 5 bytes leave, so the
  // newline stays behind and the centre logs "raw".
  EXPECT_TRUE(m_sender->SendData(raw, 3));
  // Length 8 covers exactly "wrapped;", so "xyz" is cut off.
  EXPECT_TRUE(m_sender->SendDataByWrap("wrapped;xyz", 8));

  const std::string t = kTimeText;
  // The fourteen calls that send something give fifteen frames, because the first one is followed
  // by a cfg frame listing its index 0. The refused empty warning has no entry, so a frame sent
  // for it would shift the rest and fail the comparison.
  const std::vector<std::string> expected = {
      "pdp:time:" + t + ";a,1;b,2;0,DTU_P_BASE,1;0,DTU_P_INDEX,0;",
      "cfg:time:" + t + ";1;0;",
      "wdp:time:" + t + ";w;",
      "wop:time:" + t + ";wo;",
      "orp:time:" + t + ";uo;",
      "udp:time:" + t + ";k,v;",
      "ack:time:" + t + ";3,-4,done;",
      "hba:time:" + t + ";" + t + ";",
      "log:time:" + t + ";started",
      "reg:site1;",
      "fdp:4|7|ok;",
      "fdp:3;",
      "pdp:time:" + t + ";p,9;",
      "raw",
      "wrapped;",
  };
  EXPECT_EQ(Frames(expected.size()), expected);
  // The buffer holds the last frame with the ending ";\n" that was added on sending. The centre's
  // log shows frames without that ending.
  EXPECT_EQ(m_sender->GetSuccessBuffer(), "wrapped;;\n");
  EXPECT_FALSE(m_sender->GetSendIdle(5));
  EXPECT_TRUE(m_sender->GetDTUSuccess());
}

TEST_F(DtuTcpTest, SummariesFollowEveryTwentiethPackageAndIndicesAreResent) {
  std::string text;
  // Each item is 949 letters and a semicolon, 950 bytes, and fills a package of its own. That
  // gives indices 0 to 44, and with three summaries 48 frames.
  for (int i = 0; i < 45; ++i) text += std::string(949, static_cast<char>('a' + i % 26)) + ";";
  EXPECT_TRUE(m_sender->SendData(kTime, text));
  std::vector<std::string> kinds;
  std::string summaries;
  for (const std::string& frame : Frames(48)) {
    if (frame.rfind("pdp:", 0) == 0) {
      // Takes the index between the last comma and the closing semicolon: "...DTU_P_INDEX,12;"
      // becomes "p12".
      kinds.push_back("p" + frame.substr(frame.rfind(',') + 1, frame.size() - frame.rfind(',') - 2));
    } else {
      kinds.push_back("cfg");
      // Drops everything up to the first semicolon, that is the "cfg:time:..." head, and keeps the
      // list of indices.
      summaries += frame.substr(frame.find(';') + 1) + "\n";
    }
  }
  std::vector<std::string> expected;
  // A full summary leaves just before the package that completes its twenty: the first names 0 to
  // 19 but goes out between packages 18 and 19, the second names 20 to 39 and goes out before 39.
  // The last one covers the remaining five, 40 to 44, and follows package 44.
  for (int i = 0; i <= 18; ++i) expected.push_back("p" + std::to_string(i));
  expected.push_back("cfg");
  for (int i = 19; i <= 38; ++i) expected.push_back("p" + std::to_string(i));
  expected.push_back("cfg");
  for (int i = 39; i <= 44; ++i) expected.push_back("p" + std::to_string(i));
  expected.push_back("cfg");
  EXPECT_EQ(kinds, expected);
  std::string s1 = "1;", s2 = "1;", s3 = "1;";
  for (int i = 0; i < 20; ++i) s1 += std::to_string(i) + (i == 19 ? ";" : ",");
  for (int i = 20; i < 40; ++i) s2 += std::to_string(i) + (i == 39 ? ";" : ",");
  for (int i = 40; i < 45; ++i) s3 += std::to_string(i) + (i == 44 ? ";" : ",");
  EXPECT_EQ(summaries, s1 + "\n" + s2 + "\n" + s3 + "\n");

  // Resending: stored indices go out again as they were; "x" reads as 0; 999 was never sent.
  const std::vector<std::string> sent = Frames(48);
  // Of the five fields the empty one and 999 are passed over, so three packages and one summary
  // follow, and 48 frames become 52.
  EXPECT_TRUE(m_sender->ReSendRealData("3,,x,999,44"));
  const std::vector<std::string> all = Frames(52);
  ASSERT_EQ(all.size(), 52u);
  // Looks up the frame as first sent. The semicolon after the number keeps 4 from matching 44, and
  // an index not found gives an empty text, which fails the comparison.
  auto package = [&](int index) {
    for (const auto& frame : sent) {
      if (frame.find(";0,DTU_P_INDEX," + std::to_string(index) + ";") != std::string::npos) return frame;
    }
    return std::string();
  };
  EXPECT_EQ(all[48], package(3));
  EXPECT_EQ(all[49], package(0));
  EXPECT_EQ(all[50], package(44));
  // The time of this summary is not known to the test, so only the part behind it is compared. The
  // list repeats the fields as they were requested, "x" included, although package 0 was sent for
  // it.
  EXPECT_EQ(all[51].substr(all[51].find(';') + 1), "1;3,x,44;");
  // When none of the requested indices is stored, the call reports failure.
  EXPECT_FALSE(m_sender->ReSendRealData("999,1000"));
}

TEST_F(DtuTcpTest, FilesAreSentInBlocksReadThroughGzip) {
  std::string content;
  // The pattern repeats every 43 characters and 4000 leaves a remainder of 1, so the second block
  // starts one character later than the first and swapped blocks would show in the comparison.
  for (int i = 0; i < 8000; ++i) content.push_back(static_cast<char>('0' + i % 43));
  const std::string path = m_folder + "/sub\\data.gz";  // the name follows the last "\\"
  // The backslash is part of the file name on this platform and no folder "sub" is needed. The
  // file goes out under the name "data.gz" but with its content already unpacked, which is why the
  // received file is compared with the plain text.
  gzFile gz = gzopen(path.c_str(), "wb");
  ASSERT_NE(gz, nullptr);
  ASSERT_EQ(gzwrite(gz, content.data(), static_cast<unsigned>(content.size())), 8000);
  gzclose(gz);
  m_sender->SetFileIntervalForTesting(1);
  ASSERT_EQ(m_sender->PackageSize(), 4000);
  EXPECT_TRUE(m_sender->SendFile(path));
  // The end line gives the number of blocks and the length of the last: 8000 bytes are two blocks
  // of 4000 and a third of 0.
  ASSERT_TRUE(m_centre.WaitFor("end fdp 3 0 ", 1, 30000)) << m_centre.Log();
  EXPECT_EQ(m_centre.Count("block fdp 0 4000"), 1);
  EXPECT_EQ(m_centre.Count("block fdp 1 4000"), 1);
  EXPECT_EQ(m_centre.Count("block fdp 2 0"), 1) << "two package sizes give an empty third block";
  // The centre writes the file after its "end" line, and tells of it.
  ASSERT_TRUE(WaitUntil([&] { return Contains(m_centre.Log(), "file data.gz "); }, 30000)) << m_centre.Log();
  EXPECT_EQ(e2e::ReadFileText(m_centre.Folder() + "/files/data.gz"), content);
  EXPECT_FALSE(m_sender->SendFile(m_folder + "/missing.txt"));

  // Data files number their blocks across files and never use 59.
  const std::string big = m_folder + "/big.dat";
  // 243990 bytes make 61 blocks, the last of 3990. As 59 is left out, they carry the numbers 0 to
  // 58, 60 and 61. Numbering starts at 0 here although SendFile has already sent blocks, so those
  // do not count towards it.
  std::ofstream(big, std::ios::binary) << std::string(4000 * 61 - 10, 'b');
  EXPECT_TRUE(m_sender->SendRealDataFile(big, 12));
  ASSERT_TRUE(WaitUntil([&] { return Contains(m_centre.Log(), "file big.dat "); }, 30000)) << m_centre.Log();
  EXPECT_EQ(e2e::ReadFileText(m_centre.Folder() + "/files/big.dat"), std::string(4000 * 61 - 10, 'b'));
  EXPECT_EQ(m_centre.Count("frame frp:0|big.dat;12;"), 1);
  EXPECT_EQ(m_centre.Count("block frp 59 4000"), 0);
  EXPECT_EQ(m_centre.Count("block frp 60 4000"), 1);
  std::string list;
  for (int n = 0; n <= 61; ++n) {
    if (n != 59) list += std::to_string(n) + (n == 61 ? ";" : ",");
  }
  EXPECT_EQ(m_centre.Count("end frp 61 3990 " + list), 1) << m_centre.Log();
}

TEST_F(DtuTcpTest, CommandsAreAssembledFromBlocksAndEveryFrameOfABlockIsHandled) {
  // The frame comes in two pieces with a pause between them. The first piece has no ";;\n" and
  // must be kept until the rest arrives, otherwise the row would be lost or cut to "pt1".
  CentreSends(R"([{"raw": "DTUServerCmd:pt1|"}, {"pause": 300}, {"raw": "12.5;;\n"}])");
  EXPECT_EQ(RowsWithin(5000), (std::vector<std::vector<std::string>>{{"pt1", "12.5"}}));
  std::vector<std::vector<std::string>> again;
  EXPECT_FALSE(m_sender->GetReceiveDTUServerEvent(again)) << "a row is handed over once";

  // Three frames in one block. An empty cell is dropped, so "a||b" gives two cells, and a command
  // ends at its first semicolon, so "c;x" gives only "c". The unknown kind adds no row.
  CentreSends(R"([{"raw": "DTUServerCmd:a||b;;\nDTUServerCmd:c;x;;\nDTUServerXyz:odd;;\n"}])");
  EXPECT_EQ(RowsWithin(5000), (std::vector<std::vector<std::string>>{{"a", "b"}, {"c"}}));
  EXPECT_TRUE(WaitUntil([&] { return Contains(ErrorLog(), "DTUServerXyz:odd"); }, 30000)) << "unknown frames are logged";
  const SystemTime now = platform::time::LocalNow();
  const std::string commands = e2e::ReadFileText(
      m_folder + platform::text::Format("/log/dtuservercmd_%d_%02d_%02d.log", now.wYear, now.wMonth, now.wDay));
  EXPECT_TRUE(Contains(commands, " - pt1|12.5\n"));
  // The command log keeps the text as received, with the empty cell that the row no longer has.
  EXPECT_TRUE(Contains(commands, " - a||b\n"));

  std::vector<Zaftdatalink::CRealTimeDataEntry> values;
  // The first field is the time and makes no entry, so three fields give two values.
  m_sender->GetOutputByRecData("2024-03-05 07:08:09;p1,1.5;p2,on", values);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[1].GetPointName(), "p2");
  EXPECT_EQ(values[1].GetValue(), L"on");
}

TEST_F(DtuTcpTest, TheLinkComesBackAfterTheCentreRestarted) {
  // Shortens the wait between attempts to connect, so that the reconnect falls within the time
  // limits below.
  m_sender->SetReconnectSecondsForTesting(1);
  m_centre.Stop();
  // TCP may report a closed peer only on a later write, and the first write after the close can
  // still succeed. The probe is therefore repeated until the sender notices.
  EXPECT_TRUE(WaitUntil([&] { return !m_sender->GetDTUSuccess() || !m_sender->SendCoreStart("probe"); }, 10000));
  ASSERT_TRUE(m_centre.Start()) << m_centre.Output();
  // The count includes the connection made in SetUp, so 2 means one new connection. The sender
  // still uses the port it was made with, so the restarted centre has to listen there again.
  ASSERT_TRUE(m_centre.WaitFor("accept", 2, 15000)) << "the reconnect thread connects again";
  // The centre can log the accept before the sender has marked its link as up, so sending at once
  // could fail.
  ASSERT_TRUE(WaitUntil([&] { return m_sender->GetDTUSuccess(); }, 30000));
  EXPECT_TRUE(m_sender->SendCoreStart("again"));
  EXPECT_TRUE(m_centre.WaitFor("frame reg:again;", 1, 30000)) << m_centre.Log();
}

}  // namespace

namespace {

TEST_F(DtuTcpTest, UpdateAndLostFilesAreUnpackedInPlace) {
  CentreSends(R"([{"archive": {"kind": "Fup", "name": "up.zip", "entries": [["a.txt", "A"], ["dir/b.txt", "B"]],
                    "twice": [0]}}])");
  std::string path, lost;
  // An installed update is reported here, once, with its path. The calls further down must return
  // false because the report has been used up.
  ASSERT_TRUE(WaitUntil([&] { return m_sender->ScanAndSendLostPackage(path, lost); }, 30000));
  EXPECT_EQ(path, m_folder + "/fileupdate/dir/b.txt") << "the last extracted entry";
  EXPECT_EQ(e2e::ReadFileText(m_folder + "/fileupdate/a.txt"), "A");
  EXPECT_TRUE(fs::exists(m_folder + "/fileupdate/up.zip")) << "the archive stays";
  EXPECT_FALSE(m_sender->ScanAndSendLostPackage(path, lost));
  EXPECT_FALSE(m_sender->ScanAndSendLostPackage());

  CentreSends(R"([{"archive": {"kind": "Frl", "name": "C:\\logs\\day.zip", "entries": [["x.log", "X"], ["y.log", "Y"]]}}])");
  // Files of the Frl kind are reported as rows of the command queue, one for each unpacked entry,
  // and not through ScanAndSendLostPackage. Only "day.zip" is kept of the centre's path.
  const auto rows = RowsWithin(5000);
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"3", m_folder + "/filelog/x.log"},
                                                          {"3", m_folder + "/filelog/y.log"}}));
  EXPECT_TRUE(fs::exists(m_folder + "/filelog/day.zip"));
}

TEST_F(DtuTcpTest, HostileArchivesWriteNothingOutsideTheirFolder) {
  CentreSends(R"([{"archive": {"kind": "Fup", "name": "../evil.zip",
                    "entries": [["../x", "1"], ["/y", "2"], ["C:\\z", "3"], ["./d/../../w", "4"]],
                    "symlinks": [["link", "/etc/passwd"]]}}])");
  std::string path, lost;
  ASSERT_TRUE(WaitUntil([&] { return m_sender->ScanAndSendLostPackage(path, lost); }, 30000));
  // Names are reduced to their ordinary parts: leading slashes, the drive, "." and ".." fall away,
  // so "./d/../../w" becomes "d/w" and "C:\z" becomes "z". The symbolic link is not created, and
  // the archive itself is stored as "evil.zip".
  EXPECT_EQ(FilesBelow("fileupdate"), (std::vector<std::string>{"fileupdate/d", "fileupdate/d/w", "fileupdate/evil.zip",
                                                                "fileupdate/x", "fileupdate/y", "fileupdate/z"}));
  EXPECT_FALSE(fs::exists(fs::path(m_folder).parent_path() / "x"));
  EXPECT_FALSE(fs::exists(fs::path(m_folder).parent_path() / "evil.zip"));

  // Over the limits: nothing is installed, one error line each, the archive stays.
  CentreSends(R"([{"archive": {"kind": "Fup", "name": "many.zip", "many": 2000}},
                  {"archive": {"kind": "Fup", "name": "bomb.zip", "bomb": 68000000}}])");
  // The archives are sent in this order, so once the line for the second is there, the one for the
  // first can be checked without waiting.
  ASSERT_TRUE(WaitUntil([&] { return Contains(ErrorLog(), "bomb.zip not installed"); }, 60000)) << ErrorLog();
  EXPECT_TRUE(Contains(ErrorLog(), "many.zip not installed: 2000 entries"));
  EXPECT_TRUE(fs::exists(m_folder + "/fileupdate/many.zip"));
  EXPECT_TRUE(fs::exists(m_folder + "/fileupdate/bomb.zip"));
  EXPECT_FALSE(fs::exists(m_folder + "/fileupdate/many"));
  EXPECT_FALSE(fs::exists(m_folder + "/fileupdate/bomb.bin"));
  // A refused archive leaves no staging folder behind either.
  EXPECT_FALSE(fs::exists(m_folder + "/fileupdate/.dtu_staging"));

  // Counts and lengths out of range, and names that name no file, are refused.
  const std::string le9999 = "\\u000f\\u0027\\u0000\\u0000";
  // The second frame claims a length of 9999 for four bytes of data: the bytes 0x0f and 0x27 are
  // 15 + 39 * 256, low byte first. The frame with ".." comes last, so its error line shows that
  // the two before it have been handled.
  CentreSends(R"([{"raw": "DTUServerFup:0|big.zip|5000;;\n"},
                  {"raw": "DTUServerFup:2|\u0000\u0000\u0000\u0000|)" + le9999 + R"(|data;;\n"},
                  {"raw": "DTUServerFrl:0|..;;\n"}])");
  EXPECT_TRUE(WaitUntil([&] { return Contains(ErrorLog(), "name \"..\" names no file"); }, 30000)) << ErrorLog();
  EXPECT_TRUE(Contains(ErrorLog(), "package count \"5000\""));
  EXPECT_TRUE(Contains(ErrorLog(), "package length 9999"));
}

// A centre that stops reading: the send that fills its buffers goes out only in part. Every frame
// reported sent must have arrived whole, so that the centre's stream stays in step.
TEST(DtuTcpSend, AFrameReportedSentWentOutWhole) {
  platform::console::SetEnabled(false);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // Set on the listener before any connection, because an accepted socket takes over its buffer
  // size. A small buffer makes the sender run into a full link sooner.
  const int small = 4096;
  ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  // The port stays 0, so the system picks a free one, which getsockname reads back for the sender.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

  CTCPDataSender sender;
  // The system completes the connection from the listen backlog, so Init can return on this same
  // thread before accept4 is called.
  ASSERT_TRUE(sender.Init("127.0.0.1", ntohs(address.sin_port), "", 1, 0));
  const int centre = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(centre, 0);
  const std::string frame(4000, 'f');
  std::size_t reportedSent = 0;
  // Writes without anyone reading until the first failure, with 20 MB as the upper bound. Only
  // frames reported as sent are counted.
  for (int i = 0; i < 5000; ++i) {
    if (!sender.WriteRawToPort(frame)) break;
    reportedSent += frame.size();
  }
  ASSERT_GT(reportedSent, 0u);
  // Everything queued on the way arrives once the centre reads again (before the sender closes,
  // which resets the connection).
  std::size_t received = 0;
  std::vector<char> buffer(65536);
  for (;;) {
    // A silence of 300 ms counts as the end of the queued data. The connection is still open, so
    // recv alone would block here.
    pollfd wait{centre, POLLIN, 0};
    if (::poll(&wait, 1, 300) <= 0) break;
    const ssize_t n = ::recv(centre, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    received += static_cast<std::size_t>(n);
  }
  sender.Exit();
  ::close(centre);
  ::close(listener);
  platform::console::SetEnabled(true);
  // More may arrive than was reported, since the frame that failed can have gone out in part. Less
  // would mean that a frame reported as sent was cut.
  EXPECT_GE(received, reportedSent) << "a frame counted as sent went out only in part";
}

// Raw update sub-frames of the centre, as JSON text for the simulator: numbers little-endian.
std::string Le32Json(uint32_t value) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += platform::text::Format("\\u%04x", (value >> (8 * i)) & 0xFF);
  return out;
}
// The length is taken from the data, so the two agree. The data goes into the JSON text unescaped
// and must therefore hold no quotes or backslashes.
std::string UpdatePackage(uint32_t number, const std::string& data) {
  return R"({"raw": "DTUServerFup:2|)" + Le32Json(number) + "|" + Le32Json(static_cast<uint32_t>(data.size())) + "|" +
         data + R"(;;\n"})";
}
// The count is written in decimal digits here, while the numbers of the package and end sub-frames
// are four raw bytes.
std::string UpdateStart(const std::string& name, int count) {
  return R"({"raw": "DTUServerFup:0|)" + name + "|" + std::to_string(count) + R"(;;\n"})";
}
// The last argument is the byte count of the final package, from which the file size follows: with
// 950 bytes a package, UpdateEnd(3, 1) stands for 2 * 950 + 1 = 1901 bytes.
std::string UpdateEnd(uint32_t count, uint32_t last) {
  return R"({"raw": "DTUServerFup:1|)" + Le32Json(count) + "|" + Le32Json(last) + R"(;;\n"})";
}

TEST_F(DtuTcpTest, AFileIsCompleteOnlyWhenEveryNumberOfItsCountArrived) {
  // A whole first transfer fills slots 0..2.
  CentreSends("[" + UpdateStart("first.bin", 3) + "," + UpdatePackage(0, "a") + "," + UpdatePackage(1, "b") + "," +
              UpdatePackage(2, "c") + "," + UpdateEnd(3, 1) + "]");
  // The first file must be finished before the second starts, so that its packages are what an
  // unfilled slot could still hold.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(m_folder + "/fileupdate/first.bin"); }, 30000));
  // Three distinct packages, but number 2 is missing (5 came instead): slot 2 of the first file must
  // not be taken; the file is not written and 2 is reported lost.
  CentreSends("[" + UpdateStart("second.bin", 3) + "," + UpdatePackage(0, "x") + "," + UpdatePackage(1, "y") + "," +
              UpdatePackage(5, "z") + "," + UpdateEnd(3, 1) + "]");
  std::string path, lost;
  // The report of first.bin may come first, with a path and no lost numbers, so the wait goes on
  // until a report names some.
  ASSERT_TRUE(WaitUntil([&] { return m_sender->ScanAndSendLostPackage(path, lost) && !lost.empty(); }, 30000));
  EXPECT_EQ(lost, "2");
  EXPECT_FALSE(fs::exists(m_folder + "/fileupdate/second.bin"));
  // The check sub-frame does not write it either.
  CentreSends(R"([{"raw": "DTUServerFup:4;;\n"}])");
  // The variable still holds "2" from the report before, so it is the true return that shows a new
  // report.
  ASSERT_TRUE(WaitUntil([&] { return m_sender->ScanAndSendLostPackage(path, lost) && lost == "2"; }, 30000));
  EXPECT_FALSE(fs::exists(m_folder + "/fileupdate/second.bin"));
  // Package 2 arrives: the check completes the file.
  CentreSends("[" + UpdatePackage(2, "w") + R"(, {"raw": "DTUServerFup:4;;\n"}])");
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(m_folder + "/fileupdate/second.bin"); }, 30000));
  const std::string written = e2e::ReadFileText(m_folder + "/fileupdate/second.bin");
  // A package's place follows from its number alone, not from the length of those before it.
  // Number 2 therefore starts at two full package sizes, although packages 0 and 1 carried one
  // byte each.
  ASSERT_GE(written.size(), 2 * dtu::kReceivedPackageData + 1);
  EXPECT_EQ(written[2 * dtu::kReceivedPackageData], 'w');
}

TEST_F(DtuTcpTest, AReceivedFilePastTheDiskCapIsRefused) {
  // The upper machine's files already hold 60 of the 100 bytes the centres may fill.
  std::ofstream(m_folder + "/qorcore.ini") << "[remote]\nmaxreceivedbytes=100\n";
  fs::create_directories(m_folder + "/UpdateFiles");
  std::ofstream(m_folder + "/UpdateFiles/a.zip", std::ios::binary) << std::string(60, 'u');
  // One byte too many: 60 of 100 are used and 41 arrive. The file of 40 bytes further down fits
  // exactly, which also shows that the refused one used up no room.
  CentreSends("[" + UpdateStart("big.bin", 1) + "," + UpdatePackage(0, std::string(41, 'b')) + "," + UpdateEnd(1, 41) +
              "]");
  EXPECT_TRUE(WaitUntil([&] { return Contains(ErrorLog(), "DTU file big.bin refused: 41 bytes more than the 40 left"); },
                        5000))
      << ErrorLog();
  EXPECT_FALSE(fs::exists(m_folder + "/fileupdate/big.bin"));
  CentreSends("[" + UpdateStart("fits.bin", 1) + "," + UpdatePackage(0, std::string(40, 'f')) + "," + UpdateEnd(1, 40) +
              "]");
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(m_folder + "/fileupdate/fits.bin"); }, 30000));
}

TEST_F(DtuTcpTest, OldestInstalledArchivesAndSentLostFilesMakeRoom) {
  // Each archive unpacks to 1000 bytes and holds about 150: four of them pass the 4000 bytes.
  std::ofstream(m_folder + "/qorcore.ini") << "[remote]\nmaxreceivedbytes=4000\n";
  // Builds an archive with a single entry of 1000 times the first letter of its name.
  const auto archive = [](const char* kind, const std::string& name, const std::string& entry) {
    return std::string(R"({"archive": {"kind": ")") + kind + R"(", "name": ")" + name + R"(", "entries": [[")" + entry +
           R"(", ")" + std::string(1000, entry[0]) + R"("]]}})";
  };
  const auto installed = [&](const std::string& path) {
    // Waiting for each archive before the next is sent fixes the order of their ages, on which the
    // choice of what to remove depends.
    return WaitUntil([&] { return fs::exists(m_folder + "/" + path); }, 10000);
  };
  CentreSends("[" + archive("Frl", "lost.zip", "l.txt") + "]");
  ASSERT_TRUE(installed("filelog/l.txt"));
  CentreSends("[" + archive("Fup", "one.zip", "o.txt") + "]");
  ASSERT_TRUE(installed("fileupdate/o.txt"));
  CentreSends("[" + archive("Fup", "two.zip", "t.txt") + "]");
  ASSERT_TRUE(installed("fileupdate/t.txt"));

  // The lost file's rows are not handed over yet: the oldest installed archive goes instead.
  CentreSends("[" + archive("Fup", "three.zip", "h.txt") + "]");
  ASSERT_TRUE(installed("fileupdate/h.txt")) << ErrorLog();
  EXPECT_FALSE(fs::exists(m_folder + "/fileupdate/one.zip"));
  EXPECT_FALSE(fs::exists(m_folder + "/fileupdate/o.txt"));
  EXPECT_TRUE(fs::exists(m_folder + "/fileupdate/two.zip"));
  EXPECT_TRUE(fs::exists(m_folder + "/fileupdate/t.txt"));
  EXPECT_TRUE(fs::exists(m_folder + "/filelog/lost.zip"));
  EXPECT_TRUE(fs::exists(m_folder + "/filelog/l.txt"));

  // Once sent on, the lost file is the oldest that may go.
  EXPECT_EQ(RowsWithin(5000), (std::vector<std::vector<std::string>>{{"3", m_folder + "/filelog/l.txt"}}));
  CentreSends("[" + archive("Fup", "four.zip", "f.txt") + "]");
  ASSERT_TRUE(installed("fileupdate/f.txt")) << ErrorLog();
  EXPECT_FALSE(fs::exists(m_folder + "/filelog/lost.zip"));
  EXPECT_FALSE(fs::exists(m_folder + "/filelog/l.txt"));
  EXPECT_TRUE(fs::exists(m_folder + "/fileupdate/t.txt"));
  EXPECT_TRUE(fs::exists(m_folder + "/fileupdate/h.txt"));

  // A single file larger than the cap is refused; nothing goes for it.
  // (six packages of 950 bytes count 4760 bytes)
  std::string huge = "[" + UpdateStart("huge.bin", 6);
  for (uint32_t i = 0; i < 6; ++i) huge += "," + UpdatePackage(i, "x");
  // The size is reckoned from the count and the last length, 5 * 950 + 10 = 4760, and not from the
  // single bytes the packages carry. That is more than 4000 even with every other file gone.
  CentreSends(huge + "," + UpdateEnd(6, 10) + "]");
  EXPECT_TRUE(WaitUntil([&] { return Contains(ErrorLog(), "DTU file huge.bin refused"); }, 10000)) << ErrorLog();
  EXPECT_TRUE(fs::exists(m_folder + "/fileupdate/two.zip"));
}

TEST_F(DtuTcpTest, MissingPackagesAreReportedAndNothingIsWritten) {
  CentreSends(R"([{"archive": {"kind": "Fup", "name": "gap.zip", "entries": [["g.txt", "G"]], "many": 40,
                    "skip": [1], "finish": "end"}}])");
  std::string path, lost;
  // After the overload without arguments has returned true, the other one must still deliver the
  // missing number.
  ASSERT_TRUE(WaitUntil([&] { return m_sender->ScanAndSendLostPackage(); }, 30000));
  ASSERT_TRUE(WaitUntil([&] { return m_sender->ScanAndSendLostPackage(path, lost) && !lost.empty(); }, 30000));
  EXPECT_EQ(lost, "1");
  EXPECT_EQ(path, "");
  EXPECT_FALSE(fs::exists(m_folder + "/fileupdate/gap.zip"));

  CentreSends(R"([{"archive": {"kind": "Frl", "name": "gap.zip", "entries": [["g.txt", "G"]], "many": 40,
                    "skip": [0]}}])");
  // A gap in a file of the Frl kind is told in the error log, while one in an update is reported
  // as a list of numbers.
  EXPECT_TRUE(WaitUntil([&] { return Contains(ErrorLog(), "lost file gap.zip"); }, 30000)) << ErrorLog();
  EXPECT_FALSE(fs::exists(m_folder + "/filelog/gap.zip"));
}

}  // namespace

namespace {

TEST_F(DtuTcpTest, TheManagerStopsAndDeletesASenderInItsSlot) {
  Zaftdatalink::CRealTimeDBAccess realTime;
  CZAFTDataLinkManager manager(nullptr, &realTime, true);
  EXPECT_EQ(manager.GetDTUSender(), nullptr) << "the data engine creates no sender";
  // The manager takes a plain pointer and deletes the sender in Exit, so the fixture has to give
  // up its ownership here. Otherwise TearDown would delete it a second time.
  manager.SetDTUSender(m_sender.release());
  EXPECT_TRUE(manager.Exit());
  EXPECT_EQ(manager.GetDTUSender(), nullptr);
  EXPECT_TRUE(m_centre.WaitFor("close", 1, 30000)) << "the sender's link was closed";
}

}  // namespace

namespace {

TEST_F(DtuTcpTest, ThePeriodicSendRepeatsThePendingTextUntilExit) {
  m_sender->SetPendingRealData(kTime, "p,1;");
  ASSERT_TRUE(m_sender->StartPeriodicSend());
  EXPECT_FALSE(m_sender->StartPeriodicSend()) << "one periodic thread";
  // Three equal frames show that sending does not use up the pending text.
  EXPECT_TRUE(m_centre.WaitFor("frame pdp:time:" + std::string(kTimeText) + ";p,1;", 3, 30000));
  // Exit ends both the periodic and the reading thread before it returns. TearDown calls it again,
  // so a second call has to be harmless.
  EXPECT_TRUE(m_sender->Exit());
  EXPECT_TRUE(m_sender->GetSendThreadExit());
  EXPECT_TRUE(m_sender->GetReadThreadExit());
}

TEST(DtuSenderTest, FailedWritesAreReportedAndTheReceiveQueueIsBounded) {
  platform::console::SetEnabled(false);
  const std::string folder = testenv::ScratchDir("dtu_unlinked").string();
  platform::files::SetProgramFolderForTesting(folder);
  // No centre listens on the port: nothing can be written.
  auto sender = dtutest::MakeTcpSender(1);
  EXPECT_FALSE(sender->InitDTU());
  EXPECT_FALSE(sender->GetDTUSuccess());
  EXPECT_FALSE(sender->SendWarningData(kTime, "w;"));
  sender->SetPendingRealData(kTime, "p,1;");
  EXPECT_FALSE(sender->SendData()) << "a failed write is no success";
  EXPECT_FALSE(sender->SendData(kTime, "a,1;"));
  sender->Exit();

  // Not started: nothing drains the queue, which takes 1024 blocks and drops the rest.
  CDTUSender idle(nullptr, false, true, "", "127.0.0.1", 1, false, 0, 0);
  const unsigned char block[] = "DTUServerCmd:a;;\n";
  for (std::size_t i = 0; i < CDTUSender::kMaxQueuedBlocks; ++i) {
    // The static callback gets its sender as the last argument. The length leaves out the zero
    // that ends the literal.
    CDTUSender::OnRecData(block, sizeof block - 1, &idle);
  }
  DTUServerCmdInfo info;
  info.length = 1;
  // The queue is full, so one more block is refused and nothing already queued is pushed out.
  EXPECT_FALSE(idle.StoreDTUCmd(info));
  EXPECT_EQ(CDTUSender::OnRecData(block, sizeof block - 1, nullptr), 0) << "no sender, nothing done";
  // No thread has been started for this sender, so the queue is drained here on the test's own
  // thread. Each block holds one whole frame and gives one row.
  idle.HandRecCmd();
  std::vector<std::vector<std::string>> rows;
  ASSERT_TRUE(idle.GetReceiveDTUServerEvent(rows));
  EXPECT_EQ(rows.size(), CDTUSender::kMaxQueuedBlocks);
  EXPECT_TRUE(idle.StoreDTUCmd(info)) << "room again once drained";
  platform::files::SetProgramFolderForTesting("");
  platform::console::SetEnabled(true);
}

}  // namespace
