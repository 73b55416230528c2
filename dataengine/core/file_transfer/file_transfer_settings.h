#pragma once
// Where the project-file transfer listens and whom it talks to. The listener binds to one local
// address (all interfaces by default) and serves only senders on the allow-list; an upload goes
// only to an address on the same list. Both come from qorcore.ini beside the program, section
// "filetransfer":
//   bindaddress = dotted IPv4 address to listen on; empty or missing: all interfaces
//   allowlist   = comma-separated entries "a.b.c.d" or "a.b.c.d/prefix"; empty or missing: the
//                 loopback network 127.0.0.0/8 plus the redundancy peer (zaftmaster/RedundencyIP)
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

  // Whether a peer (host byte order) may send to or receive from this engine.
  bool IsAllowed(uint32_t address) const;
  // Listen address in host byte order; 0 means all interfaces.
  uint32_t BindAddress() const { return m_bindAddress; }
  const std::vector<AllowEntry>& AllowList() const { return m_allow; }
  const std::vector<std::wstring>& IgnoredEntries() const { return m_ignored; }

 private:
  uint32_t m_bindAddress = 0;
  std::vector<AllowEntry> m_allow;
  std::vector<std::wstring> m_ignored;
};

// Strict dotted IPv4 text: four decimal parts 0..255, nothing else. Host byte order.
std::optional<uint32_t> ParseDottedIPv4(std::wstring_view text);
// Dotted text of a host-byte-order address.
std::wstring DottedIPv4Text(uint32_t address);
