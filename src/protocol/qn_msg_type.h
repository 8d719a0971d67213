#pragma once
// The one-byte codes of the client protocol: message types, the client type
// of a signer and the error codes of the error reply.

#include <cstdint>

enum QNMsgType : std::uint8_t {
  kQNMsgPing = 0xC0,  // request and reply
  kQNMsgGetResources = 0xC1,
  kQNMsgGetResourcesResponse = 0xC2,
  kQNMsgGetFile = 0xC3,
  kQNMsgFileDetailsResponse = 0xC4,
  kQNMsgFileChunkResponse = 0xC5,
  kQNMsgSetFile = 0xC6,
  kQNMsgSendFileResponse = 0xC7,
  kQNMsgFileChunkRequest = 0xC8,
  kQNMsgFileUploadComplete = 0xC9,
  kQNMsgFileUploadCompleteResponse = 0xCA,
  kQNMsgFileUploadCancel = 0xCB,
  kQNMsgMarkFavorites = 0xCC,  // request and reply
  kQNMsgGetThumbnail = 0xCD,
  kQNMsgThumbnailDetailsResponse = 0xCE,
  kQNMsgThumbnailChunkResponse = 0xCF,
  kQNMsgSignature = 0xD2,
  kQNMsgSetFileSK = 0xD3,
  kQNMsgCreateFolder = 0xD4,
  kQNMsgCreateFolderResponse = 0xD5,
  kQNMsgTN2TNTransfer = 0xDC,
  kQNMsgTN2TNTransferResponse = 0xDD,
  kQNMsgError = 0xFF,
};

enum QNClientType : std::uint8_t {
  kQNClientTypeTolvane = 1,  // a server of this system; every reply of the daemon
  kQNClientTypeAndroid = 2,
  kQNClientTypeiPad = 3,
  kQNClientTypeiPhone = 4,
  kQNClientTypeCWS = 5,
  kQNClientTypeAndroidMusic = 6,
  kQNClientTypeiPhoneMusic = 7,
  kQNClientTypeiPadMusic = 8,
  kQNClientTypeAndroidTN = 9,
};
inline constexpr unsigned kQNFirstClientType = 1;
inline constexpr unsigned kQNLastClientType = 9;

enum QNMsgErrorCode : std::uint8_t {
  kQNErrorFolderKeyMismatch = 100,  // folder id without shared key, or the reverse
  kQNErrorResourceNotFound = 101,
  kQNErrorParentNotFound = 102,
  kQNErrorSharedKeyRejected = 104,
  kQNErrorThumbnailFailed = 105,
  kQNErrorFileSystem = 106,
  kQNErrorDbVersionMismatch = 107,
  kQNErrorInvalidSignature = 109,
  kQNErrorNoDiskSpace = 110,
  kQNErrorThumbnailDropped = 111,
  kQNErrorDestinationExists = 112,
  kQNErrorInvalidRequest = 200,
  kQNErrorListingFailed = 231,
  kQNErrorOther = 255,
};
