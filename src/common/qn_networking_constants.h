#pragma once
// Ports, relay timing and the client ids of the client protocol. The client
// tokens that go with the ids are settings, never constants.

#include <cstdint>
#include <string>

inline constexpr int kQNInvalidSocket = -1;
inline constexpr int kQNInvalidPort = -1;
inline constexpr int kServiceControlListenPort = 8888;
inline constexpr int kQNDefaultListeningPort = 19500;
inline constexpr int kQNRelayTCPPort = 5349;
inline constexpr std::uint8_t kQNClientVersion = 1;
inline constexpr int kQNRelayServerRefreshInterval = 10;  // seconds
inline constexpr std::uint16_t kQNRelayServerTTL = 30;

inline const std::string kQNClientIDTolvane = "Tolvane-1.0";
inline const std::string kQNClientIDAndroid = "Android-1.0";
inline const std::string kQNClientIDiPad = "iPad-1.0";
inline const std::string kQNClientIDiPhone = "iPhone-1.0";
inline const std::string kQNClientIDCWS = "CWS-1.0";
inline const std::string kQNClientIDAndroidMusic = "Android_Music-1.0";
inline const std::string kQNClientIDiPhoneMusic = "iPhone_Music-1.0";
inline const std::string kQNClientIDiPadMusic = "iPad_Music-1.0";
inline const std::string kQNClientIDAndroidTN = "Android_Tolvane-1.0";
