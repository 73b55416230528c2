#pragma once
// Installation settings shared by every program: accounts, passwords and keys that must never be
// compiled in as the only source. They live in qorcore.ini beside the programs, section "install";
// a missing key takes the default below. Secrets are never logged or printed.
#include <string>

namespace settings {

struct InstallSettings {
  // MySQL administrator account (schema build and upgrade).
  std::string adminUser = "root";
  std::string adminPassword = "KTW.lumo-1987";
  // Engine account "qorcore" and the application accounts created by the schema update share this.
  std::string enginePassword = "KTW.lumo-1987";
  // Rights of the application accounts: false grants on the system's databases only, true on *.*.
  bool appGrantAll = false;
  // The engine's ordinary sessions fall back to the administrator account on "Access denied" only
  // when this is on.
  bool adminFallback = false;
  // Default operator user of Zaft_user.users and its initial password.
  std::string operatorUser = "admin";
  std::string operatorPassword = "KTW.lumo-1987";
  // Key of encrypted project files.
  std::string projectKey = "KTW.lumo-1987";
  // Message broker.
  std::string brokerHost = "127.0.0.1";
  int brokerPort = 5672;
  std::string brokerUser = "plonk";
  std::string brokerPassword = "plonk";
  // Local Redis server.
  std::string redisHost = "127.0.0.1";
  int redisPort = 6379;
  std::string redisPassword;
  // Local web service.
  std::string webHost = "127.0.0.1";
  int webPort = 5000;
  // Login word of the DTU modem's configuration mode.
  std::string dtuModemLogin = "vesko";
};

// A copy of the settings in force: read once from <program folder>/qorcore.ini on first use.
InstallSettings Install();
// Reads the file again (after a test changed the program folder or the file).
void ReloadInstallSettings();
// A second qorcore.ini whose install keys stand in for the keys missing from the program's own
// (a numbered copy in a sub-folder takes qorcore's); the empty text names none. Reloads.
void SetFallbackIniPath(const std::string& path);
// Replaces the settings in force (tests); ReloadInstallSettings() undoes it.
void SetInstallSettingsForTesting(const InstallSettings& settings);

// The password of a database account whose core/dbpassword is empty: the installation's password
// of that account (adminPassword for adminUser, else enginePassword).
std::string DefaultDatabasePassword(const std::string& user);

// Path of qorcore.ini beside the program.
std::string CoreIniPath();

}  // namespace settings
