#pragma once
// The daemon-side services the client protocol reads, for tests, the fuzz
// target and the benchmarks: settings files written into a folder (test
// tokens, server uuid, a user with library version "1.3", a cloud address on
// loopback), QNPreferences started on them and registered, and a
// QNAccountManager registered and logged in from the remembered user (the
// default signature salt).
// Header-only; call once per process or test, before any connection runs.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/qn_constants.h"
#include "common/qn_service_registry.h"
#include "daemon/qn_account_manager.h"
#include "daemon/qn_preferences.h"

namespace qn_test {

inline const std::string kTokenTolvane = "A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D";  // types 1 and 5
inline const std::string kTokenAndroid = "6f1c2a9e-3b4d-4c8e-9a70-1d2e3f405162";  // type 2
inline const std::string kTokeniPad = "11111111-2222-3333-4444-555555555555";     // type 3
inline const std::string kServerUuid = "0F8E7D6C-5B4A-4938-A7B6-C5D4E3F2A1B0";
inline const std::string kDbVersion = "1.3";
inline const std::string kEmail = "user@example.com";
inline const std::string kDigest = "Xr4ilOzQ4PCOq3aQ0qbuaQ==";  // Base64 of MD5("secret")
inline const std::string kDefaultSalt = kEmail + ":" + kDigest;

struct ProtocolServices {
  std::shared_ptr<QNPreferences> preferences;
  std::shared_ptr<QNAccountManager> account;
};

inline void WriteSettingsFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// extraConfig: further lines of the global configuration file (a key given
// there again wins, the last line of a key being the one read). The cloud is
// a loopback port nobody listens on, so that a cloud call no test set up (the
// log-out of a test that logs out, a share check) is refused at once and asks
// no resolver about the default cloud host.
inline ProtocolServices InstallProtocolServices(const std::filesystem::path& root,
                                                const std::string& extraConfig = "") {
  const auto users = root / "users";
  WriteSettingsFile(
      root / "quarnel.conf",
      "CwsURL=http://127.0.0.1:1\nUserDataPath=" + users.string() + "\nQuarnelDataFolder=" + (root / "data").string() +
          "\nModelNameFile=" + (root / "modelname").string() + "\nCwsClientToken=" + kTokenTolvane +
          "\nClientTokenAndroid=" + kTokenAndroid + "\nClientTokeniPad=" + kTokeniPad + "\n" + extraConfig);
  WriteSettingsFile(root / "data" / "quarnel.dat", "TolvaneUUID=" + kServerUuid + "\nLastUser=" + kEmail + "\n");
  WriteSettingsFile(users / kEmail / "user.conf", "Email=" + kEmail + "\nPassword=" + kDigest +
                                                      "\nUserId=u-1\nSessionId=s-1\nDBVersion=" + kDbVersion + "\n");
  ProtocolServices services;
  services.preferences = std::make_shared<QNPreferences>();
  (void)services.preferences->Init((root / "quarnel.conf").string());
  QNServiceRegistry::RegisterService(kQNPreferencesServiceName, services.preferences);
  services.account = std::make_shared<QNAccountManager>();
  QNServiceRegistry::RegisterService(kQNAccountManagerServiceName, services.account);
  services.account->attemptAutologin();
  return services;
}

inline void RemoveProtocolServices() {
  QNServiceRegistry::RemoveService(kQNAccountManagerServiceName);
  QNServiceRegistry::RemoveService(kQNPreferencesServiceName);
}

}  // namespace qn_test
