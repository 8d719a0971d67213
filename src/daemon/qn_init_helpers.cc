#include "daemon/qn_init_helpers.h"

#include <memory>

#include "common/qn_constants.h"
#include "common/qn_service_registry.h"
#include "daemon/qn_helper_processes_manager.h"
#include "daemon/qn_preferences.h"
#include "library/qn_mediainfo_client.h"

int HelperProcesseslogLevel = 3;
std::filesystem::path HelperProcesseslogFilePath;

namespace {

// The folder of the log file when it has one that exists, else empty.
std::filesystem::path HelperLogFolder(const std::string& logFilePath) {
  const auto folder = std::filesystem::path(logFilePath).parent_path();
  std::error_code error;
  return !folder.empty() && std::filesystem::is_directory(folder, error) ? folder : std::filesystem::path();
}

}  // namespace

void initHelpers(int logLevel, std::string logFilePath) {
  auto manager = std::make_shared<QNHelperProcessesManager>();
  QNServiceRegistry::RegisterService(kQNHelperProcessesManager, manager);
  const auto logFolder = HelperLogFolder(logFilePath);
  auto mediaInfo = std::make_shared<QNMediaInfoClient>(
      logLevel, logFolder, QNAbstractHelperProcess::ResolveHelperFolder(), HelperProcessTiming());
  // A failed start is logged by the registry; the daemon runs without it.
  (void)manager->AddProcess(mediaInfo, kQNMediaInfoHelper);
  HelperProcesseslogFilePath = logFolder;
  HelperProcesseslogLevel = logLevel;
}

QNHelperProcessTiming HelperProcessTiming() {
  QNHelperProcessTiming timing;
  const auto preferences = QNServiceRegistry::RetriveService<QNPreferences>(kQNPreferencesServiceName);
  if (preferences == nullptr) {
    return timing;
  }
  timing.stopGrace = preferences->helper_stop_grace();
  timing.connectTimeout = preferences->helper_connect_timeout();
  timing.receiveTimeout = preferences->helper_receive_timeout();
  timing.readyWait = preferences->helper_ready_wait();
  timing.restartBackoffCap = preferences->helper_restart_backoff_max();
  return timing;
}
