#pragma once
// A temporary installation for the settings: a configuration file that puts
// every folder the settings write or read under one temporary folder, and
// helpers to write the data file and start a QNPreferences on them.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "daemon/qn_preferences.h"
#include "support/temp_dir.h"

namespace qn_test {

class PreferencesFixture : public ::testing::Test {
 protected:
  std::filesystem::path ConfigPath() const { return dir_ / "etc" / "quarnel.conf"; }
  std::filesystem::path DataFolder() const { return dir_ / "data"; }
  std::filesystem::path DataFile() const { return DataFolder() / "quarnel.dat"; }
  std::filesystem::path UsersFolder() const { return dir_ / "users"; }
  std::filesystem::path UserFile(const std::string& email) const { return UsersFolder() / email / "user.conf"; }
  std::filesystem::path ModelNameFile() const { return dir_ / "modelname"; }

  // The folders of the test plus the extra lines.
  std::string Config(const std::string& extra = "") const {
    return "UserDataPath=" + UsersFolder().string() + "\n" + "QuarnelDataFolder=" + DataFolder().string() + "\n" +
           "QuarnelDownloadFolder=" + (dir_ / "downloads").string() + "\n" +
           "ModelNameFile=" + ModelNameFile().string() + "\n" + extra;
  }
  void WriteConfig(const std::string& extra = "") const { WriteFile(ConfigPath(), Config(extra)); }
  void WriteData(const std::string& text) const { WriteFile(DataFile(), text); }

  // A started QNPreferences on the configuration (written when absent).
  std::unique_ptr<QNPreferences> Start() const {
    if (!std::filesystem::exists(ConfigPath())) WriteConfig();
    std::filesystem::create_directories(DataFolder());
    auto prefs = std::make_unique<QNPreferences>();
    (void)prefs->Init(ConfigPath().string());
    return prefs;
  }

  TempDir dir_;
};

}  // namespace qn_test
