/*
 * Creates the helper registry, keeps the log level and folder for the helper programs, and later
 * starts the media info helper through that registry. initHelpers has to run before
 * StartMediaInfoHelper, which finds the registry by its service name and passes both globals to
 * the new client. With no registry found, it logs an error and starts nothing.
 */
#include "daemon/qn_init_helpers.h"

#include <memory>

#include "common/qn_constants.h"
#include "common/qn_logger.h"
#include "common/qn_service_registry.h"
#include "daemon/qn_helper_processes_manager.h"
#include "library/qn_mediainfo_client.h"

int HelperProcesseslogLevel = 3;
std::filesystem::path HelperProcesseslogFilePath;

namespace {

// The folder of the log file when it has one that exists, else empty.
std::filesystem::path HelperLogFolder(const std::string& logFilePath) {
  const auto folder = std::filesystem::path(logFilePath).parent_path();
  std::error_code error;
  // The error code overload turns a failed lookup into false instead of an exception. A bare file
  // name has no parent, so it gives the empty path too.
  return !folder.empty() && std::filesystem::is_directory(folder, error) ? folder : std::filesystem::path();
}

}  // namespace

void initHelpers(int logLevel, std::string logFilePath) {
  auto manager = std::make_shared<QNHelperProcessesManager>();
  QNServiceRegistry::RegisterService(kQNHelperProcessesManager, manager);
  HelperProcesseslogFilePath = HelperLogFolder(logFilePath);
  HelperProcesseslogLevel = logLevel;
}

void StartMediaInfoHelper(const QNHelperProcessTiming& timing) {
  const auto manager = QNServiceRegistry::RetriveService<QNHelperProcessesManager>(kQNHelperProcessesManager);
  if (!manager) {
    QN_LOG_ERROR("Unable to get helper processes manager: " << kQNHelperProcessesManager);
    return;
  }
  auto mediaInfo = std::make_shared<QNMediaInfoClient>(HelperProcesseslogLevel, HelperProcesseslogFilePath,
                                                       QNAbstractHelperProcess::ResolveHelperFolder(), timing);
  // A failed start is logged by the registry; the daemon runs without it.
  (void)manager->AddProcess(mediaInfo, kQNMediaInfoHelper);
}
