// The cloud client and the shared-key cache, each beside a plain baseline:
// - one signed Perform ("/getip") against the local stand-in, a new curl
//   handle and connection per call as the daemon does it, from 1 and 8
//   threads; beside it a bare libcurl POST of the same body to the same
//   server (the difference is signing, form building and reply parsing);
// - a checkSecretKey cache hit with N keys cached (a linear search under one
//   mutex), from 1 and 8 threads, beside an std::unordered_set lookup.
//
// With several threads the Python stand-in is the bottleneck, for both the
// signed call and the bare one.
//
// The stand-in is tests/fakes/cws_fake.py, found beside this file's source
// (or at $QN_CWS_FAKE), run with python3 on an ephemeral loopback port.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/qn_constants.h"
#include "common/qn_logger.h"
#include "common/qn_service_registry.h"
#include "common/qn_spawn.h"
#include "daemon/qn_account_manager.h"
#include "daemon/qn_preferences.h"
#include "daemon/qn_request_ip_address.h"
#include "daemon/qn_secretkey_manager.h"

namespace {

const std::string kToken = "3f2a7c1e-5b4d-4e8f-9a6b-0c1d2e3f4a5b";
const std::string kEmail = "bench@example.org";
const std::string kDigest = "X03MO1qnZdYdgyfeuILPmQ==";

std::string FakePath() {
  if (const char* path = getenv("QN_CWS_FAKE")) return path;
  return (std::filesystem::path(__FILE__).parent_path().parent_path() / "tests/fakes/cws_fake.py").string();
}

// The stand-in, settings pointing at it and a logged-in account, made once
// for the whole run and torn down at exit.
class Cloud {
 public:
  static Cloud& Get() {
    static Cloud cloud;
    return cloud;
  }

  bool ready() const { return account_ && account_->isUserLoggedIn(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::shared_ptr<const QNUser> user() const { return account_->user(); }

  ~Cloud() {
    QNServiceRegistry::RemoveService(kQNAccountManagerServiceName);
    QNServiceRegistry::RemoveService(kQNPreferencesServiceName);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      qn_wait_child(pid_);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

 private:
  Cloud() {
    qn_log_level = -1;
    char pattern[] = "/tmp/qn_cloud_bench_XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    // Every shared key is accepted, so the cache can be filled with any keys.
    pid_ = qn_spawn({"python3", FakePath(), "--token", kToken, "--port-file", (dir_ / "port").string(), "--quiet",
                     "--account", kEmail + "=" + kDigest, "--mode",
                     "/share/check=raw:{\"stat\":\"ok\",\"id\":1,\"recipients\":[{\"recipient_address\":\"r@x\"}]}"},
                    true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(dir_ / "port") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream(dir_ / "port") >> port_;
    if (port_ <= 0) return;

    std::ofstream(dir_ / "quarnel.conf") << "CwsURL=" << url() << "\nCwsClientToken=" << kToken
                                         << "\nUserDataPath=" << (dir_ / "users").string()
                                         << "\nQuarnelDataFolder=" << dir_.string() << "\n";
    auto preferences = std::make_shared<QNPreferences>();
    (void)preferences->Init((dir_ / "quarnel.conf").string());
    QNServiceRegistry::RegisterService(kQNPreferencesServiceName, preferences);
    account_ = std::make_shared<QNAccountManager>();
    QNServiceRegistry::RegisterService(kQNAccountManagerServiceName, account_);
    account_->login(kEmail, kDigest);
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::shared_ptr<QNAccountManager> account_;
};

void BM_PerformGetIp(benchmark::State& state) {
  Cloud& cloud = Cloud::Get();
  if (!cloud.ready()) {
    state.SkipWithError("cloud stand-in not available");
    return;
  }
  const auto user = cloud.user();
  for (auto _ : state) {
    QNRequestIPAddress request;
    request.set_user_id(user->user_id());
    request.set_session_id(user->session_id());
    if (!request.Perform() || !request.success()) {
      state.SkipWithError("request failed");
      break;
    }
  }
}
BENCHMARK(BM_PerformGetIp)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same exchange with libcurl alone: a prepared body, no signing, no
// parsing. (The stand-in refuses it: an unsigned form is still answered.)
void BM_BareCurlPost(benchmark::State& state) {
  Cloud& cloud = Cloud::Get();
  if (!cloud.ready()) {
    state.SkipWithError("cloud stand-in not available");
    return;
  }
  const std::string url = cloud.url() + "/getip";
  const std::string body = "cid=Tolvane-1.0&sid=0123456789abcdef0123456789abcdef&sig=x&uid=1001";
  for (auto _ : state) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_COPYPOSTFIELDS, body.c_str());
    curl_easy_setopt(
        curl.get(), CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
    benchmark::DoNotOptimize(curl_easy_perform(curl.get()));
  }
}
BENCHMARK(BM_BareCurlPost)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

using Key = std::array<unsigned char, 32>;

Key NthKey(std::size_t n) {
  Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>((n >> ((i % 8) * 8)) + i);
  return key;
}

// One manager per cache size, filled through the cloud once (the fill is
// not measured), shared by the threads of a run.
QNSecretKeyManager* FilledManager(std::size_t keys) {
  static std::mutex mutex;
  static std::vector<std::pair<std::size_t, std::unique_ptr<QNSecretKeyManager>>> managers;
  std::lock_guard lock(mutex);
  for (auto& [size, manager] : managers) {
    if (size == keys) return manager.get();
  }
  auto manager = std::make_unique<QNSecretKeyManager>(std::chrono::hours(1));
  std::string recipient;
  for (std::size_t n = 0; n < keys; ++n) {
    const Key key = NthKey(n);
    if (manager->checkSecretKey(key.data(), recipient) != 0) return nullptr;
  }
  managers.emplace_back(keys, std::move(manager));
  return managers.back().second.get();
}

void BM_CheckSecretKeyHit(benchmark::State& state) {
  if (!Cloud::Get().ready()) {
    state.SkipWithError("cloud stand-in not available");
    return;
  }
  const auto keys = static_cast<std::size_t>(state.range(0));
  QNSecretKeyManager* manager = FilledManager(keys);
  if (manager == nullptr) {
    state.SkipWithError("could not fill the cache");
    return;
  }
  const Key last = NthKey(keys - 1);  // the far end of the search
  std::string recipient;
  for (auto _ : state) {
    benchmark::DoNotOptimize(manager->checkSecretKey(last.data(), recipient));
  }
}
BENCHMARK(BM_CheckSecretKeyHit)->Arg(1)->Arg(100)->Arg(1000)->Threads(1)->Threads(8)->UseRealTime();

void BM_UnorderedSetHit(benchmark::State& state) {
  const auto keys = static_cast<std::size_t>(state.range(0));
  static std::mutex mutex;
  std::unordered_set<std::string> set;
  for (std::size_t n = 0; n < keys; ++n) {
    const Key key = NthKey(n);
    set.emplace(reinterpret_cast<const char*>(key.data()), key.size());
  }
  const Key last = NthKey(keys - 1);
  for (auto _ : state) {
    std::lock_guard lock(mutex);
    benchmark::DoNotOptimize(set.count(std::string(reinterpret_cast<const char*>(last.data()), last.size())));
  }
}
BENCHMARK(BM_UnorderedSetHit)->Arg(1)->Arg(100)->Arg(1000)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
