#pragma once
// Shared pieces of the thumbnail tests: a running thumbnail job stack with the
// fake helper program as quarnel_gd in a temporary helper folder, a clock the
// test moves by hand, and picture files with real PNG bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/json_parser.h"
#include "common/qn_constants.h"
#include "common/qn_service_registry.h"
#include "daemon/qn_helper_processes_manager.h"
#include "library/fake_helper_folder.h"
#include "library/qn_thumb_stack_manager.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace qn_thumb_test {

// A 1x1 PNG picture.
inline const std::string kPngBytes = std::string(
    "\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x00\x00\x01\x00\x00"
    "\x00\x01\x08\x06\x00\x00\x00\x1f\x15\xc4\x89"
    "\x00\x00\x00\x0dIDATx\x9c\x63\xf8\xcf\xc0\xf0\x1f\x00\x05\x00"
    "\x01\xff\x89\x99\x3d\x1d"
    "\x00\x00\x00\x00IEND\xae\x42\x60\x82",
    67);

inline bool IsPng(const QNThumbnailData& job) {
  return job.image != nullptr && job.imageSize >= 8 &&
         std::string(reinterpret_cast<const char*>(job.image.get()), 8) == kPngBytes.substr(0, 8);
}

// How many log lines hold the text.
inline size_t CountLines(const qn_test::LogCapture& log, const std::string& text) {
  const auto lines = log.Lines();
  return static_cast<size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

// The job stack's clock, moved only by the test.
class ManualClock {
 public:
  std::function<QNThumbStackManager::Clock::time_point()> Function() {
    return [this] { return QNThumbStackManager::Clock::time_point(std::chrono::milliseconds(now_.load())); };
  }
  void Advance(std::chrono::milliseconds by) { now_ += by.count(); }

 private:
  std::atomic<long long> now_{1000000};
};

// The helper registry with the fake quarnel_gd installed, and the job stack
// registered as the daemon registers it. Stops and removes both at the end.
class GDStack {
 public:
  GDStack() {
    folder_.Install(kQNGDHelper);
    setenv(kQNHelperProcessesPathVariable, folder_.helpers().c_str(), 1);
    registry_ = std::make_shared<QNHelperProcessesManager>();
    QNServiceRegistry::RegisterService(kQNHelperProcessesManager, registry_);
  }
  GDStack(const GDStack&) = delete;
  GDStack& operator=(const GDStack&) = delete;
  ~GDStack() {
    if (stack_) {
      stack_->Stop();
    }
    QNServiceRegistry::RemoveService(kQNThumbStackManagerName);
    registry_->ClearProcesses();
    QNServiceRegistry::RemoveService(kQNHelperProcessesManager);
  }

  // Short periods; the age and processing limits stay the daemon's, so only
  // the test's clock decides when they are passed. A helper that never
  // replies keeps its exchange open until the stack ends it.
  static QNThumbStackManager::Options FastOptions(ManualClock* clock = nullptr) {
    QNThumbStackManager::Options options;
    options.evictorPeriod = std::chrono::milliseconds(5);
    options.stoppingDelay = std::chrono::milliseconds(1);
    options.helperTiming = qn_test::FakeHelperFolder::FastTiming();
    options.helperTiming.receiveTimeout = std::chrono::seconds(60);
    if (clock != nullptr) {
      options.clock = clock->Function();
    }
    return options;
  }

  // Made, initialised, started and registered as the run loop does it.
  std::shared_ptr<QNThumbStackManager> Start(QNThumbStackManager::Options options) {
    stack_ = std::make_shared<QNThumbStackManager>(std::move(options));
    EXPECT_TRUE(stack_->Initialize());
    EXPECT_TRUE(stack_->Start());
    QNServiceRegistry::RegisterService(kQNThumbStackManagerName, stack_);
    return stack_;
  }

  // The pid of the quarnel_gd started last, once it listens.
  pid_t WaitListening(size_t starts) const {
    pid_t pid = 0;
    EXPECT_TRUE(qn_test::WaitFor([&] {
      const auto all = folder_.Starts();
      pid = all.size() >= starts ? all[starts - 1].pid : 0;
      return pid != 0 && folder_.Listening(pid);
    }));
    return pid;
  }

  // What the helper was asked, in the order received.
  struct Request {
    std::string name;  // file name of "_path"
    long long width = 0;
    long long height = 0;
    bool fullScreen = false;
    bool cacheOnly = false;
    long long resourceId = 0;
  };
  std::vector<Request> Requests() const {
    std::vector<Request> requests;
    for (const auto& text : folder_.Requests()) {
      JSON::JSONParser parser;
      parser.parse(text.data(), static_cast<unsigned>(text.size()));
      Request request;
      if (const auto path = parser.node("_path")) {
        request.name = std::filesystem::path(path->stringValue).filename().string();
      }
      if (const auto width = parser.node("_width")) {
        request.width = width->intValue;
      }
      if (const auto height = parser.node("_height")) {
        request.height = height->intValue;
      }
      if (const auto fullScreen = parser.node("_full_screen")) {
        request.fullScreen = fullScreen->boolValue;
      }
      if (const auto cacheOnly = parser.node("_cache_only")) {
        request.cacheOnly = cacheOnly->boolValue;
      }
      if (const auto id = parser.node("_resource_id")) {
        request.resourceId = id->intValue;
      }
      requests.push_back(request);
    }
    return requests;
  }

  std::vector<std::string> RequestedNames() const {
    std::vector<std::string> names;
    for (const auto& request : Requests()) {
      names.push_back(request.name);
    }
    return names;
  }

  bool Requested(const std::string& name) const {
    const auto names = RequestedNames();
    return std::find(names.begin(), names.end(), name) != names.end();
  }

  // A picture file with real PNG bytes.
  std::filesystem::path Picture(const std::string& name) const {
    const auto path = pictures_ / name;
    qn_test::WriteFile(path, kPngBytes);
    return path;
  }
  std::filesystem::path Missing(const std::string& name) const { return pictures_ / "missing" / name; }

  qn_test::FakeHelperFolder& folder() { return folder_; }

 private:
  qn_test::FakeHelperFolder folder_;
  qn_test::TempDir pictures_;
  std::shared_ptr<QNHelperProcessesManager> registry_;
  std::shared_ptr<QNThumbStackManager> stack_;
};

}  // namespace qn_thumb_test
