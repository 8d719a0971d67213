#pragma once
// The key names of the settings files.

#include <string>

struct QNPreferenceKeys {
  static inline const std::string kEmail = "Email";
  static inline const std::string kPassword = "Password";
  static inline const std::string kUserId = "UserId";
  static inline const std::string kSessionId = "SessionId";
  static inline const std::string kFirstName = "FirstName";
  static inline const std::string kLastName = "LastName";
  static inline const std::string kDbVersion = "DBVersion";
  static inline const std::string kRootFolder = "RootFolder";
  static inline const std::string kCwsUrl = "CwsURL";
  static inline const std::string kUserEmail = "Email";
  static inline const std::string kUserPassword = "Password";
  static inline const std::string kMimeTypesFile = "MimeTypesFile";
  static inline const std::string kMimeMappingsFile = "MimeMappingsFile";
  static inline const std::string kLocalIPAddress = "LocalIP";
  static inline const std::string kThumbnailCacheFolder = "ThumbnailCacheFolder";
  static inline const std::string kUserDataFolderPath = "UserDataPath";
  static inline const std::string kSSLCertificateFolderPath = "SSLCertificateFolder";
  static inline const std::string kDefaultThumbnailFolderPath = "DefaultThumbnailFolder";
  static inline const std::string kDatabaseModelFolderPath = "DatabaseModelFolder";
  static inline const std::string kQuarnelDataFolderPath = "QuarnelDataFolder";
  static inline const std::string kTolvaneUuid = "TolvaneUUID";
  static inline const std::string kLastUserEmail = "LastUser";
  static inline const std::string kTolvaneName = "TolvaneName";
  static inline const std::string kPortNumber = "PortNumber";
  static inline const std::string kManualPortForwarding = "EnableManualPortForward";
  static inline const std::string kQuarnelDownloadFolder = "QuarnelDownloadFolder";
  static inline const std::string kExternalIpAddressCheckInterval = "ExternalIpCheckInterval";
  static inline const std::string kThumbnailProcessMaxCPU = "ThumbnailProcessMaxCPU";
  static inline const std::string kMetadataProcessMaxCPU = "MetadataProcessMaxCPU";

  // Secrets of the deployment; they have no built-in value and are never logged.
  static inline const std::string kCwsClientToken = "CwsClientToken";
  static inline const std::string kSSLCertificatePassword = "SSLCertificatePassword";
  static inline const std::string kRelayAgentSharedText = "RelayAgentSharedText";
  // Client-protocol tokens of the client types 2 to 9; type 1 signs with
  // "CwsClientToken", and type 5 falls back to it when its own key is absent.
  static inline const std::string kClientTokenAndroid = "ClientTokenAndroid";
  static inline const std::string kClientTokeniPad = "ClientTokeniPad";
  static inline const std::string kClientTokeniPhone = "ClientTokeniPhone";
  static inline const std::string kClientTokenCWS = "ClientTokenCWS";
  static inline const std::string kClientTokenAndroidMusic = "ClientTokenAndroidMusic";
  static inline const std::string kClientTokeniPhoneMusic = "ClientTokeniPhoneMusic";
  static inline const std::string kClientTokeniPadMusic = "ClientTokeniPadMusic";
  static inline const std::string kClientTokenAndroidTN = "ClientTokenAndroidTN";

  // Hosts of the relay services; empty unless the deployment names them.
  static inline const std::string kRelayAgentHost = "RelayAgentHost";
  static inline const std::string kBackupRelayHost = "BackupRelayHost";

  // Fixed ports, paths, limits and periods of the services, as keys of the
  // global configuration file so that tests and odd deployments can move them.
  // Defaults: the settings struct of the service that uses each; ranges: the
  // table in qn_preferences_tunables.cc. Durations end in "Ms".
  static inline const std::string kControlPort = "ControlPort";
  static inline const std::string kMaxClientFrameSize = "MaxClientFrameSize";
  static inline const std::string kThumbMaxQueuedJobs = "ThumbMaxQueuedJobs";
  static inline const std::string kCwsConnectTimeout = "CwsConnectTimeoutMs";
  static inline const std::string kCwsTotalTimeout = "CwsTotalTimeoutMs";
  static inline const std::string kControlPortReadTimeout = "ControlPortReadTimeoutMs";
  static inline const std::string kSharedKeySweepPeriod = "SharedKeySweepPeriodMs";
  static inline const std::string kHelperStopGrace = "HelperStopGraceMs";
  static inline const std::string kHelperConnectTimeout = "HelperConnectTimeoutMs";
  static inline const std::string kHelperReceiveTimeout = "HelperReceiveTimeoutMs";
  static inline const std::string kHelperReadyWait = "HelperReadyWaitMs";
  static inline const std::string kHelperRestartBackoffMax = "HelperRestartBackoffMaxMs";
  static inline const std::string kThumbEvictorPeriod = "ThumbEvictorPeriodMs";
  static inline const std::string kThumbProcessingLimit = "ThumbProcessingLimitMs";
  static inline const std::string kThumbMaxAge = "ThumbMaxAgeMs";
  static inline const std::string kThumbGeneratorWait = "ThumbGeneratorWaitMs";
  static inline const std::string kWatcherSelectTimeout = "WatcherSelectTimeoutMs";
  static inline const std::string kScannerPause = "ScannerPauseMs";
  static inline const std::string kReachabilityMonitorPeriod = "ReachabilityMonitorPeriodMs";
  static inline const std::string kExternalIpCheckPeriod = "ExternalIpCheckPeriodMs";
  static inline const std::string kNetworkTimeout = "NetworkTimeoutMs";
  static inline const std::string kTlsHandshakeTimeout = "TlsHandshakeTimeoutMs";
  static inline const std::string kRelayPortWait = "RelayPortWaitMs";
  static inline const std::string kRelayRefreshInterval = "RelayRefreshIntervalMs";
  static inline const std::string kSelfPingWait = "SelfPingWaitMs";
  static inline const std::string kGetFileAbortPause = "GetFileAbortPauseMs";
  static inline const std::string kEndpointPingSpacing = "EndpointPingSpacingMs";
  static inline const std::string kUpnpDiscoveryTimeout = "UpnpDiscoveryTimeoutMs";
  // The router exchanges of one refresh together, the removal at a stop, and
  // the size of one reply from the router.
  static inline const std::string kUpnpExchangeDeadline = "UpnpExchangeDeadlineMs";
  static inline const std::string kUpnpRemovalDeadline = "UpnpRemovalDeadlineMs";
  static inline const std::string kUpnpMaxReplySize = "UpnpMaxReplySize";
  // The client port against peers that have signed nothing yet.
  static inline const std::string kMaxClientRequestSize = "MaxClientRequestSize";
  static inline const std::string kClientRequestBufferBudget = "ClientRequestBufferBudget";
  static inline const std::string kClientFirstRequestTimeout = "ClientFirstRequestTimeoutMs";
  static inline const std::string kClientFrameTimeout = "ClientFrameTimeoutMs";
  static inline const std::string kClientUploadIdleTimeout = "ClientUploadIdleTimeoutMs";
  static inline const std::string kMaxClientConnections = "MaxClientConnections";
  static inline const std::string kMaxClientConnectionsPerAddress = "MaxClientConnectionsPerAddress";
  static inline const std::string kConnectionThreadStackSize = "ConnectionThreadStackSize";
  // Server-to-server copies under way at once.
  static inline const std::string kMaxConcurrentCopies = "MaxConcurrentCopies";
  // Unsigned client connections: their cap and the count from which they
  // are dropped early; the least rate of an accepted upload.
  static inline const std::string kMaxUnsignedClientConnections = "MaxUnsignedClientConnections";
  static inline const std::string kUnsignedClientDropStart = "UnsignedClientDropStart";
  static inline const std::string kClientUploadMinRate = "ClientUploadMinRate";
  static inline const std::string kClientUploadRateWindow = "ClientUploadRateWindowMs";
  static inline const std::string kLockFolder = "LockFolder";
  static inline const std::string kHelperSocketFolder = "HelperSocketFolder";
  static inline const std::string kDataVolumePath = "DataVolumePath";
  static inline const std::string kModelNameFile = "ModelNameFile";
  static inline const std::string kInotifyLimitFile = "InotifyLimitFile";
  static inline const std::string kRouteFile = "RouteFile";
  static inline const std::string kTlsMinimumVersion = "TlsMinimumVersion";
  static inline const std::string kTlsCaFile = "TlsCaFile";
  // Reachability: the root descriptions of the routers to ask, comma-separated,
  // instead of SSDP discovery.
  static inline const std::string kUpnpGatewayUrls = "UpnpGatewayUrls";
  // The ports the relay agent and the relay servers listen on.
  static inline const std::string kRelayAgentPort = "RelayAgentPort";
  static inline const std::string kRelayServerPort = "RelayServerPort";
  // Deadlines of the relay set-up: the agent's dialogue as a whole, and the
  // relay servers of the agent's list in all.
  static inline const std::string kRelayAgentTimeout = "RelayAgentTimeoutMs";
  static inline const std::string kRelaySetupTimeout = "RelaySetupTimeoutMs";
};
