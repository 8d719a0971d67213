#pragma once
// Named constants of the daemon: service names, helper program names, default
// paths, thumbnail sizes, intervals and limits. Secrets are never constants:
// the client tokens and the TLS key's pass phrase are settings.

#include <string>

inline constexpr int kDefaultExternalIpCheckInterval = 30;  // minutes
inline constexpr int kLowestExternalIpCheckInterval = 5;
inline constexpr int kHighestExternalIpCheckInterval = 60;
inline constexpr int kDefaultCpuPercentage = 50;
inline constexpr int kQNRecentDefaultCount = 50;

inline constexpr int kQNSmallThumbWidth = 190;
inline constexpr int kQNSmallThumbHeight = 190;
inline constexpr int kQNLargeThumbWidth = 480;
inline constexpr int kQNLargeThumbHeight = 800;

// Registry names of the services that have no kName of their own.
inline const std::string kQNDaemonServiceName = "kQNGlobalDaemon";
inline const std::string kQNAccountManagerServiceName = "QNAccountManager";
inline const std::string kQNConnectionManagerServiceName = "QNConnectionManager";
inline const std::string kQNPreferencesServiceName = "QNPreferences";
inline const std::string kQNServiceControlServiceName = "QNServiceControl";
inline const std::string kQNDownloadManagerServiceName = "QNDownloadManager";
inline const std::string kQNHelperProcessesManager = "QNHelperProcessesManager";
inline const std::string kQNThumbStackManagerName = "QNThumbStackManager";

// Helper programs: program file and registry name.
inline const std::string kQNMediaInfoHelper = "quarnel_mediainfo";
inline const std::string kQNGDHelper = "quarnel_gd";

inline const std::string kDocumentsFolder = "Documents";
inline const std::string kDefaultRootFolderPath = "/nasvol/md0/";
inline const std::string kShareLogFile = "./quarnel_share.log";

// The directory of the helper programs and of "cpulimit".
inline constexpr const char* kQNHelperProcessesPathVariable = "QUARNEL_HELPER_PROCESSES_PATH";
