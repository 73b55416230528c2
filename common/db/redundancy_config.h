#pragma once
// The process-wide redundancy settings of the data engine: the flag that selects the redundancy
// variant of the data-link manager (set by nothing but tests, so the plain manager is chosen), the
// redundancy peer's address and the host of the engine's own database. The texts are written on the
// start-up thread before any reader runs and not changed afterwards; reads take no lock.
#include <string>

class CRedundancyConfig {
 public:
  // Created on the first call; deleted at process exit.
  static CRedundancyConfig* GetInstance();
  static void DestroyInstance();

  int GetRedundancyManagerFlag() const { return m_redundancyManager; }
  // Tests only: nothing in the programs sets the flag. Before the engine core's Init.
  void SetRedundancyManagerFlagForTesting(int flag) { m_redundancyManager = flag; }
  std::wstring GetPeerAddress() const { return m_peerAddress; }
  std::wstring GetDatabaseHost() const { return m_databaseHost; }
  // The upper-machine link's name for the database host: its second peer address.
  std::wstring GetSecondAddress() const { return m_databaseHost; }

  void SetPeerAddress(const std::wstring& address) { m_peerAddress = address; }
  void SetDatabaseHost(const std::wstring& host) { m_databaseHost = host; }

 private:
  CRedundancyConfig() = default;

  int m_redundancyManager = 0;
  std::wstring m_peerAddress;
  std::wstring m_databaseHost;
};
