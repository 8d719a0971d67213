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

  // Secrets of the deployment; they have no built-in value.
  static inline const std::string kCwsClientToken = "CwsClientToken";
  static inline const std::string kSSLCertificatePassword = "SSLCertificatePassword";
};
