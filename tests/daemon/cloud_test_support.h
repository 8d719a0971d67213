#pragma once
// Shared by the cloud tests: the cloud web service stand-in
// (tests/fakes/cws_fake.py) run as a real child process on an ephemeral
// loopback port, its request log, and a fixture that registers real settings
// (a configuration file in a temporary folder) pointing the daemon at it.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/qn_constants.h"
#include "common/qn_service_registry.h"
#include "common/qn_spawn.h"
#include "daemon/qn_account_manager.h"
#include "daemon/qn_preferences.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace qn_cloud_test {

// Posts a form body to a run-time control of a stand-in on loopback; true
// when it answered 200.
inline bool PostToFake(int port, const std::string& path, const std::string& body) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return false;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_COPYPOSTFIELDS, body.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(
      curl.get(), CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
  long status = 0;
  const bool sent = curl_easy_perform(curl.get()) == CURLE_OK;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  return sent && status == 200;
}

inline const std::string kToken = "3f2a7c1e-5b4d-4e8f-9a6b-0c1d2e3f4a5b";
inline const std::string kEmail = "user@example.org";
inline const std::string kDigest = "X03MO1qnZdYdgyfeuILPmQ==";  // Base64(MD5("password"))
inline const std::string kOtherEmail = "other@example.org";
inline const std::string kOtherDigest = "Xr4ilOzQ4PCOq3aQ0qbuaQ==";  // Base64(MD5("secret"))

inline std::string PercentDecode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// One request as the stand-in received it: fields in body order, decoded.
struct LoggedRequest {
  std::string endpoint;
  std::string verdict;  // "ok", "bad-sig", "bad-cid" or "malformed"
  std::vector<std::pair<std::string, std::string>> fields;

  std::string Field(const std::string& name) const {
    for (const auto& [key, value] : fields) {
      if (key == name) return value;
    }
    return "<absent>";
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& field : fields) names.push_back(field.first);
    return names;
  }
};

class CwsFake {
 public:
  explicit CwsFake(std::vector<std::string> args = {}, const std::string& token = kToken) {
    // The stand-in is on loopback: no proxy may stand between.
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
    // Debian's interpreter (scripts/setup installs it), not whatever "python3"
    // the PATH finds first: a version-manager shim there costs seconds per start.
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(QN_SOURCE_DIR) + "/tests/fakes/cws_fake.py",
                                     "--token",
                                     token,
                                     "--port-file",
                                     (dir_ / "port").string(),
                                     "--log",
                                     (dir_ / "requests.log").string(),
                                     "--quiet"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = qn_spawn(argv, true);
    if (pid_ > 0) {
      qn_test::WaitFor([this] { return std::filesystem::exists(dir_ / "port") || Exited(); }, std::chrono::seconds(20));
      std::ifstream in(dir_ / "port");
      in >> port_;
    }
  }
  CwsFake(const CwsFake&) = delete;
  CwsFake& operator=(const CwsFake&) = delete;
  ~CwsFake() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      qn_wait_child(pid_);
    }
  }

  bool started() const { return port_ > 0; }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<LoggedRequest> Requests() const {
    std::vector<LoggedRequest> requests;
    std::ifstream in(dir_ / "requests.log");
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      LoggedRequest request;
      words >> request.endpoint >> request.verdict;
      for (std::string word; words >> word;) {
        const auto equals = word.find('=');
        request.fields.emplace_back(word.substr(0, equals), PercentDecode(word.substr(equals + 1)));
      }
      requests.push_back(std::move(request));
    }
    return requests;
  }
  std::vector<std::string> Endpoints() const {
    std::vector<std::string> endpoints;
    for (const auto& request : Requests()) endpoints.push_back(request.endpoint);
    return endpoints;
  }

  // Run-time controls of the stand-in (see the top of cws_fake.py).
  bool SetMode(const std::string& endpoint, const std::string& mode, const std::string& arg = "") {
    return Control("/_fake/mode", {{"endpoint", endpoint}, {"mode", mode}, {"arg", arg}});
  }
  bool AddAccount(const std::string& email, const std::string& digest) {
    return Control("/_fake/account", {{"email", email}, {"digest", digest}});
  }
  bool AddShare(const std::string& keyHex, const std::string& recipients) {
    return Control("/_fake/share", {{"key", keyHex}, {"recipients", recipients}});
  }
  // What "/getip" answers from now on.
  bool SetPublicIp(const std::string& address) { return Control("/_fake/ip", {{"ip", address}}); }

 private:
  bool Exited() const { return waitpid(pid_, nullptr, WNOHANG) == pid_; }

  bool Control(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return false;
    std::string body;
    for (const auto& [name, value] : fields) {
      char* encoded = curl_easy_escape(curl.get(), value.data(), static_cast<int>(value.size()));
      body += (body.empty() ? "" : "&") + name + "=" + encoded;
      curl_free(encoded);
    }
    return PostToFake(port_, path, body);
  }

  qn_test::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Real settings from a configuration file in a temporary folder, registered
// for the duration of a test, plus the stand-in they point at.
class CloudTest : public ::testing::Test {
 protected:
  void TearDown() override {
    QNServiceRegistry::RemoveService(kQNAccountManagerServiceName);
    QNServiceRegistry::RemoveService(kQNPreferencesServiceName);
  }

  // Starts the stand-in with one known account (kEmail, kDigest).
  void StartCloud(std::vector<std::string> args = {}, const std::string& token = kToken) {
    args.insert(args.begin(), {"--account", kEmail + "=" + kDigest});
    cloud_ = std::make_unique<CwsFake>(std::move(args), token);
    ASSERT_TRUE(cloud_->started()) << "the cloud stand-in did not start";
  }

  // The settings as a fresh daemon reads them; extra lines are appended to
  // the configuration file.
  std::shared_ptr<QNPreferences> UseSettings(const std::string& extraLines = "", const std::string& url = "") {
    const auto config = dir_ / "quarnel.conf";
    if (!std::filesystem::exists(config)) {
      std::ofstream out(config);
      out << "CwsURL=" << (url.empty() && cloud_ ? cloud_->url() : url) << "\n"
          << "CwsClientToken=" << kToken << "\n"
          << "UserDataPath=" << (dir_ / "users").string() << "\n"
          << "QuarnelDataFolder=" << dir_.str() << "\n"
          << "DatabaseModelFolder=" << dir_.str() << "\n"
          << "QuarnelDownloadFolder=" << (dir_ / "downloads").string() << "\n"
          << "DataVolumePath=" << (dir_ / "volume").string() << "/\n"
          << "ModelNameFile=" << (dir_ / "modelname").string() << "\n"
          << "CwsConnectTimeoutMs=5000\n"
          << "CwsTotalTimeoutMs=20000\n"
          // A router that refuses: a daemon made here never discovers one
          // by multicast.
          << "UpnpGatewayUrls=http://127.0.0.1:1/rootDesc.xml\n"
          << extraLines;
    }
    auto preferences = std::make_shared<QNPreferences>();
    (void)preferences->Init(config.string());
    QNServiceRegistry::RegisterService(kQNPreferencesServiceName, preferences);
    return preferences;
  }

  // An account manager registered as the daemon registers it.
  std::shared_ptr<QNAccountManager> UseAccount() {
    auto account = std::make_shared<QNAccountManager>();
    QNServiceRegistry::RegisterService(kQNAccountManagerServiceName, account);
    return account;
  }

  CwsFake& cloud() { return *cloud_; }

  qn_test::TempDir dir_;
  std::unique_ptr<CwsFake> cloud_;
};

}  // namespace qn_cloud_test
