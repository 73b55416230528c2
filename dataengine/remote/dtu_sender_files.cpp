// Files of the DTU sender: sending files in blocks, and receiving update and lost files with
// their safe unpacking.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/db/common_db_access.h"
#include "common/tools/path_functions.h"
#include "common/tools/text_functions.h"
#include "dataengine/remote/dtu_sender.h"
#include "dataengine/remote/dtu_sender_state.h"
#include "dataengine/remote/dtu_unpack.h"
#include "dataengine/remote/received_files.h"
#include "platform/text/text.h"

namespace {

// Running package numbers of data files skip this value.
constexpr int32_t kSkippedPackageNumber = 59;
// Running numbers go from 0 to 999 and then start again at 0.
constexpr int32_t kPackageNumberWrap = 1000;
// A block holds the data and the ";" after it in 4096 bytes; a file has at most 1024 blocks.
constexpr int32_t kMaxBlockData = 4095;
constexpr std::size_t kMaxBlocks = 1024;

// Gives the folder under the program's module directory as UTF-8, creating it when needed. An
// empty result means it could not be created, and InstallReceivedFile then stops before writing.
std::string ProgramSubfolder(const wchar_t* name) {
  std::wstring folder;
  GetModuleDirectory(folder);
  folder += L"/";
  folder += name;
  if (!CreateFolderIfMissing(folder)) return {};
  return platform::text::WideToUtf8(folder);
}

}  // namespace

// Blocks sent here carry their index within the file, from 0. The real-data and history sends
// below draw on m_filePackageNumber instead, which runs on from one file to the next.
bool CDTUSender::SendFile(const std::string& path) { return SendFileFrames("fdp", path, false, 0); }
bool CDTUSender::SendRealDataFile(const std::string& path, int32_t n) { return SendFileFrames("frp", path, true, n); }
bool CDTUSender::SendHistoryDataFile(const std::string& path, int32_t n) {
  return SendFileFrames("fhp", path, true, n);
}

// Reads the whole file into memory before the first frame goes out, so a file that cannot be
// opened or is too long sends nothing at all. An empty path sends the prefix's empty request
// instead.
bool CDTUSender::SendFileFrames(const char* prefix, const std::string& path, bool numbered, int32_t n) {
  if (path.empty()) return WriteFrame(dtu::FileEmptyRequest(prefix));
  const int32_t size = std::clamp<int32_t>(m_packageSize, 1, kMaxBlockData);
  // zlib passes a file without a gzip header through unchanged and unpacks a gzip file, so the
  // blocks hold plain content in both cases.
  gzFile file = gzopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  std::vector<std::string> blocks;
  std::string buffer(static_cast<std::size_t>(size), '\0');
  for (;;) {
    int got = gzread(file, buffer.data(), static_cast<unsigned>(size));
    if (got < 0) got = 0;  // a read error ends the file
    // A short block marks the end, so one is stored even when it is empty: with 4095-byte blocks,
    // 8190 bytes give blocks of 4095, 4095 and 0. The list therefore has at least one block.
    blocks.emplace_back(buffer.data(), static_cast<std::size_t>(got));
    if (got < size) break;
    // Reached only after a full block, when at least one more block would follow. With 4095-byte
    // blocks the longest file sent is 1024 * 4095 - 1 = 4193279 bytes.
    if (blocks.size() >= kMaxBlocks) {
      gzclose(file);
      OutPutLogErrString("DTU file " + path + " has more than " + std::to_string(kMaxBlocks) + " blocks; not sent");
      return false;
    }
  }
  gzclose(file);

  const std::string name = dtu::FileNameOfPath(path);
  // Every frame must arrive for the centre to rebuild the file: the first one that fails ends the send.
  const auto failed = [&](const std::string& what) {
    OutPutLogErrString("DTU file " + path + ": " + what + " frame not sent; the send failed");
    return false;
  };
  if (!WriteFrame(numbered ? dtu::FileStartFrame(prefix, name, n) : dtu::FileStartFrame(prefix, name))) {
    return failed("start");
  }
  Pause(m_packageInterval);
  std::vector<int32_t> numbers;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    int32_t number = static_cast<int32_t>(i);
    if (numbered) {
      // After 58 the counter stands at 59 and is raised to 60 before use, so the sequence runs 58,
      // 60, 61.
      if (m_filePackageNumber == kSkippedPackageNumber) ++m_filePackageNumber;
      number = m_filePackageNumber;
      numbers.push_back(number);
      // The counter moves on before the write, so a block whose frame fails has still used up its
      // number.
      m_filePackageNumber = m_filePackageNumber + 1 >= kPackageNumberWrap ? 0 : m_filePackageNumber + 1;
    }
    if (!WriteFrame(dtu::FileBlockFrame(prefix, static_cast<uint32_t>(number), blocks[i]))) {
      return failed("block " + std::to_string(i + 1) + " of " + std::to_string(blocks.size()));
    }
    Pause(m_packageInterval);
  }
  const auto count = static_cast<uint32_t>(blocks.size());
  // The end frame carries the block count and the last block's length; numbered files add the list
  // of numbers, since those neither start at 0 nor run without gaps.
  const auto last = static_cast<uint32_t>(blocks.back().size());
  const bool ok = WriteFrame(numbered ? dtu::FileEndFrame(prefix, count, last, numbers)
                                      : dtu::FileEndFrame(prefix, count, last));
  Pause(m_packageInterval);
  return ok;
}

// Runs one update transfer through start, packages, end and check, holding the row lock
// throughout. The transfer stays in m_updateFile between calls, and ScanAndSendLostPackage reads
// the outcome from it.
void CDTUSender::AnalyzeUpdateFile(const std::string& body) {
  Project::Tools::ScopedLock guard(m_rowLock);
  FileTransfer& t = *m_updateFile;
  const dtu::SubFrame frame = dtu::ParseUpdateSubFrame(body);
  switch (frame.kind) {
    case dtu::SubFrameKind::kRefused:
      OutPutLogErrString("DTU update sub-frame refused: " + frame.reason);
      if (body[0] == '0') t.Reset();  // a refused start leaves no transfer to add to
      return;
    case dtu::SubFrameKind::kStart:
      t.Reset();
      if (frame.hasName) {
        PrintLog(AnsiToWide("INFO : Receive Core Update File :" + frame.name + "...\r\n"), true);
        t.name = frame.name;
        t.expected = frame.count;
        // Announced packages start as missing, so a gap can be listed before the end sub-frame
        // arrives.
        for (int32_t i = 0; i < frame.count; ++i) t.flags[i] = 0;
      }
      return;
    case dtu::SubFrameKind::kPackage:
      // Store does no range checks of its own; ParsePackage has already refused numbers and
      // lengths above its limits.
      t.Store(frame.number, frame.data);
      PrintLog(platform::text::FormatW(L"INFO : Receive Core Update File Package:%d/%d.\r\n", frame.number, t.expected),
               true);
      return;
    case dtu::SubFrameKind::kEnd:
      t.expected = frame.count;
      t.lastLength = frame.length;
      if (!t.Complete()) {
        // Name, slots and flags are kept, so resent packages fill the gaps and a later check
        // sub-frame can install the file.
        t.lost = true;
        return;
      }
      if (t.name.empty()) return;
      PrintLog(AnsiToWide("INFO : Receive Core Update File(" + t.name + ")...\r\n"), true);
      InstallReceivedFile(t, "fileupdate", true, true);
      // Without a name, a check that follows this end installs nothing a second time.
      t.name.clear();
      return;
    // Uses the count and last length already held in the transfer, since a check carries neither.
    // Unlike the end, it installs without writing the core update flags and keeps the name.
    case dtu::SubFrameKind::kCheck:
      if (!t.Complete()) {
        t.lost = true;
        return;
      }
      if (t.name.empty()) return;
      PrintLog(AnsiToWide("INFO : Receive Core Update File Package(" + t.name + ")...\r\n"), true);
      InstallReceivedFile(t, "fileupdate", true, false);
      return;
    case dtu::SubFrameKind::kOther:
      return;
  }
}

// Works like AnalyzeUpdateFile on its own transfer, but gaps are only logged: the lost mark that
// leads to a list of missing packages is not set here.
void CDTUSender::AnalyzeRecLogFile(const std::string& body) {
  Project::Tools::ScopedLock guard(m_rowLock);
  FileTransfer& t = *m_lostFile;
  const dtu::SubFrame frame = dtu::ParseLostSubFrame(body);
  switch (frame.kind) {
    case dtu::SubFrameKind::kRefused:
      OutPutLogErrString("DTU lost-file sub-frame refused: " + frame.reason);
      if (body[0] == '0') t.Reset();
      return;
    case dtu::SubFrameKind::kStart:
      t.Reset();
      if (frame.hasName) {
        PrintLog(AnsiToWide("INFO : Receive Lost File :" + frame.name + "...\r\n"), true);
        t.name = frame.name;
      }
      return;
    case dtu::SubFrameKind::kPackage:
      t.Store(frame.number, frame.data);
      PrintLog(platform::text::FormatW(L"INFO : Receive Lost File Package:%d.\r\n", frame.number), true);
      return;
    case dtu::SubFrameKind::kEnd:
      // A lost file's start names no count, so the number of packages is known only from here on.
      t.expected = frame.count;
      t.lastLength = frame.length;
      if (!t.Complete()) {
        OutPutLogErrString("DTU lost file " + t.name + ": " + std::to_string(t.received) + " of " +
                           std::to_string(t.expected) + " packages received; not written");
        return;
      }
      if (t.name.empty()) return;
      PrintLog(AnsiToWide("INFO : Receive Lost File Package(" + t.name + ")...\r\n"), true);
      InstallReceivedFile(t, "filelog", false, false);
      t.name.clear();
      return;
    case dtu::SubFrameKind::kCheck:
    case dtu::SubFrameKind::kOther:
      return;
  }
}

// Writes the slots to one file, unpacks it beside itself and hands on the entries. The caller
// holds the row lock, because m_rows and the transfer are changed here, and has checked that the
// packages are complete.
void CDTUSender::InstallReceivedFile(FileTransfer& t, const std::string& folderName, bool update, bool withFlags) {
  const std::string folder = ProgramSubfolder(platform::text::Utf8ToWide(folderName).c_str());
  if (folder.empty() || t.name.empty()) return;
  const std::string path = folder + "/" + t.name;
  // The file and what it unpacks to stay under the received files' disk cap.
  uint64_t fileBytes = 0;
  for (int32_t i = 0; i < t.expected; ++i) {
    // Packages before the last count as full: with 3 expected and a last length of 100, the file
    // takes 2 * kReceivedPackageData + 100 bytes.
    fileBytes += i + 1 == t.expected ? std::min<std::size_t>(t.lastLength, FileTransfer::kSlotBytes)
                                     : dtu::kReceivedPackageData;
  }
  std::error_code sizeError;
  // The size of a file of the same name is passed along, as the truncating write below replaces
  // it.
  const uint64_t replaced = std::filesystem::is_regular_file(path, sizeError) ? std::filesystem::file_size(path, sizeError) : 0;
  std::string reason;
  std::vector<std::string> dropped;
  const bool fits = remote_files::MakeRoom(fileBytes, replaced, reason, dropped);
  for (const std::string& name : dropped) OutPutLogString("DTU: " + name + " removed to make room for " + t.name);
  if (!fits) {
    OutPutLogErrString("DTU file " + t.name + " refused: " + reason);
    return;
  }
  // Noted before the write with no entries yet, and again after unpacking with the list of what
  // came out.
  remote_files::NoteReceived(folderName, t.name, {}, false);
  {
    // The inner scope closes the stream, so all bytes are flushed before the archive is read back
    // from the same path.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) return;
    for (int32_t i = 0; i < t.expected; ++i) {
      const std::size_t length = i + 1 == t.expected ? std::min<std::size_t>(t.lastLength, FileTransfer::kSlotBytes)
                                                     : dtu::kReceivedPackageData;
      file.write(t.Slot(i), static_cast<std::streamsize>(length));
    }
  }
  // Room for what the archive unpacks to as well; the unpacking counts what really comes.
  const uint64_t declared = std::min<uint64_t>(dtu::DeclaredBytes(path), m_maxUnpackBytes);
  dropped.clear();
  if (declared > 0) remote_files::MakeRoom(declared, 0, reason, dropped);
  for (const std::string& name : dropped) OutPutLogString("DTU: " + name + " removed to make room for " + t.name);
  const uint64_t cap = remote_files::MaxReceivedBytes();
  dtu::UnpackLimits limits;
  limits.maxEntries = m_maxEntries;
  // The inner min keeps the unsigned subtraction from wrapping: with a cap of 100 and 120 bytes
  // held, the room left is 0 and not a huge number.
  limits.maxBytes = std::min<uint64_t>(m_maxUnpackBytes, cap - std::min(cap, remote_files::ReceivedBytes()));
  const dtu::UnpackResult result = dtu::UnpackArchive(path, folder, limits);
  // An installed update may go to make room later, a lost file once its rows were handed over.
  remote_files::NoteReceived(folderName, t.name, result.entries, update || result.entries.empty());
  if (!result.ok) {
    // A file that is no archive is left in the folder as received, without an error in the log.
    if (!result.notArchive) OutPutLogErrString("DTU archive " + t.name + " not installed: " + result.error);
    return;
  }
  bool coreRefused = false;
  for (const std::string& entry : result.entries) {
    const std::string entryPath = folder + "/" + entry;
    if (update) {
      // Each entry overwrites the one before, so ScanAndSendLostPackage reports the last entry of
      // the archive.
      t.lastExtracted = entryPath;
      if (withFlags && entry.find("qorcore.exe") != std::string::npos) {
        if (!m_allowCoreUpdate) {
          coreRefused = true;
        } else if (m_access != nullptr) {
          m_access->WriteUnit01(L"updatecore", L"1");
          m_access->WriteUnit01(L"updatedog", L"1");
        }
      }
    } else {
      // A lost file's entries become command rows of kind "3". The row is added before the flag is
      // raised, so whoever sees the flag and takes the lock finds it.
      m_rows.push_back({"3", entryPath});
      m_commandReceived.store(true);
    }
  }
  if (coreRefused) {
    OutPutLogErrString("DTU update " + t.name + " holds qorcore.exe; core update not flagged (dtu/allowcoreupdate is off)");
  }
}

// True while a known package is still missing. It changes nothing, unlike the overload below.
bool CDTUSender::ScanAndSendLostPackage() {
  Project::Tools::ScopedLock guard(m_rowLock);
  for (const auto& [number, flag] : m_updateFile->flags) {
    if (flag != 1) return true;
  }
  return false;
}

// Each result is handed out once. After a gap, lost gets the missing numbers and path is empty;
// otherwise path gets the last unpacked entry, and false means there is nothing to report.
bool CDTUSender::ScanAndSendLostPackage(std::string& path, std::string& lost) {
  Project::Tools::ScopedLock guard(m_rowLock);
  FileTransfer& t = *m_updateFile;
  if (!t.lost) {
    path = t.lastExtracted;
    t.lastExtracted.clear();
    return !path.empty();
  }
  lost.clear();
  // With flags 0:1, 1:0, 2:1, 3:0 the text becomes "1,3," and loses its last comma below.
  for (const auto& [number, flag] : t.flags) {
    if (flag != 1) lost += std::to_string(number) + ",";
  }
  if (!lost.empty()) lost.pop_back();
  path.clear();
  t.lost = false;
  return true;
}
