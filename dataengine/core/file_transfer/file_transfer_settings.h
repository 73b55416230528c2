#pragma once
// Where the project-file transfer listens and whom it talks to. The listener binds to one local
// address (all interfaces by default) and serves only senders on the allow-list; an upload goes
// only to an address on the same list. Both come from qorcore.ini beside the program, section
// "filetransfer":
//   bindaddress = dotted IPv4 address to listen on; empty or missing: all interfaces
//   allowlist   = comma-separated entries "a.b.c.d" or "a.b.c.d/prefix"; empty or missing: the
//                 loopback network 127.0.0.0/8 plus the redundancy peer (zaftmaster/RedundencyIP)
//   keepversions      = received project files kept in DBFileVersion, newest first (default 10)
//   maxseconds        = longest time one download may take (default 600)
//   minbytespersecond = a download slower than this over a rate window is cut (default 1024; 0: no
//                       rate check)
// A configuration tool on another machine must be added to allowlist.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class CFileTransferSettings {
 public:
  // One allowed network: an address and how many leading bits must match (32 = one host).
  struct AllowEntry {
    uint32_t address = 0;  // host byte order
    int prefixLength = 32;
  };

  // Loopback only, listening on all interfaces.
  CFileTransferSettings();

  // Reads the section "filetransfer" of the ini file at iniPath (and the redundancy peer for the
  // default list). Entries that cannot be read are skipped and listed in IgnoredEntries().
  static CFileTransferSettings ReadFromIni(const std::string& iniPath);

  // Replaces the allow-list by the entries of text (comma-separated, blanks ignored). Returns the
  // number of entries taken; unreadable ones are added to IgnoredEntries().
  int SetAllowList(std::wstring_view text);
  // Adds one network to the allow-list.
  void Allow(const AllowEntry& entry) { m_allow.push_back(entry); }
  // Sets the listen address: empty or "0.0.0.0" for all interfaces. False (nothing changed) when
  // text is not a dotted IPv4 address.
  bool SetBindAddress(std::wstring_view text);

  static constexpr int kDefaultKeepVersions = 10;
  static constexpr int kDefaultMaxSeconds = 600;
  static constexpr int kDefaultMinBytesPerSecond = 1024;
  // Limits of downloads. Values below the minimum (1 version, 1 second, 0 bytes per second) are
  // raised to it.
  void SetKeepVersions(int versions);
  void SetMaxSeconds(int seconds);
  void SetMinBytesPerSecond(int bytesPerSecond);
  int KeepVersions() const { return m_keepVersions; }
  int MaxSeconds() const { return m_maxSeconds; }
  int MinBytesPerSecond() const { return m_minBytesPerSecond; }

  // Whether a peer (host byte order) may send to or receive from this engine.
  bool IsAllowed(uint32_t address) const;
  // Listen address in host byte order; 0 means all interfaces.
  uint32_t BindAddress() const { return m_bindAddress; }
  const std::vector<AllowEntry>& AllowList() const { return m_allow; }
  const std::vector<std::wstring>& IgnoredEntries() const { return m_ignored; }

 private:
  uint32_t m_bindAddress = 0;
  int m_keepVersions = kDefaultKeepVersions;
  int m_maxSeconds = kDefaultMaxSeconds;
  int m_minBytesPerSecond = kDefaultMinBytesPerSecond;
  std::vector<AllowEntry> m_allow;
  std::vector<std::wstring> m_ignored;
};

// Strict dotted IPv4 text: four decimal parts 0..255, nothing else. Host byte order.
std::optional<uint32_t> ParseDottedIPv4(std::wstring_view text);
// Dotted text of a host-byte-order address.
std::wstring DottedIPv4Text(uint32_t address);
