// qn_probe: a client application in miniature, for a person at a terminal.
//
//   qn_probe ping HOST PORT [-f quarnel.conf] [-d quarnel.dat] [-v DBVERSION]
//                           [-t CLIENT_TYPE] [-c CA_FILE]
//
// Sends one signed ping over TLS to a running daemon and prints the reply and
// whether its signature verifies. The tokens come from the daemon's global
// configuration file (-f), the server uuid from its data file (-d, key
// "TolvaneUUID"); the library version (-v) must be the daemon's for an "ok".
// Exit status 0 only for an "ok" reply whose signature verifies.

#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "../protocol/qn_test_client.h"
#include "common/qn_preference_file_parser.h"
#include "common/qn_preference_keys.h"

namespace {

int Usage() {
  std::cerr << "usage: qn_probe ping HOST PORT [-f quarnel.conf] [-d quarnel.dat] [-v DBVERSION]\n"
               "                     [-t CLIENT_TYPE] [-c CA_FILE]\n";
  return 2;
}

// The configuration key of each client type's token.
std::string TokenKey(unsigned type) {
  using Keys = QNPreferenceKeys;
  switch (type) {
    case 1:
      return Keys::kCwsClientToken;
    case 2:
      return Keys::kClientTokenAndroid;
    case 3:
      return Keys::kClientTokeniPad;
    case 4:
      return Keys::kClientTokeniPhone;
    case 5:
      return Keys::kClientTokenCWS;
    case 6:
      return Keys::kClientTokenAndroidMusic;
    case 7:
      return Keys::kClientTokeniPhoneMusic;
    case 8:
      return Keys::kClientTokeniPadMusic;
    case 9:
      return Keys::kClientTokenAndroidTN;
    default:
      return {};
  }
}

std::string ReadKey(const std::string& path, const std::string& key) {
  if (path.empty() || key.empty()) return {};
  QNPreferenceFileParser parser;
  (void)parser.ParsePreferencesFile(path, false);
  return parser.value(key);
}

}  // namespace

int main(int argc, char** argv) {
  std::string config, dataFile, dbVersion, caFile;
  unsigned clientType = 2;
  int option = 0;
  while ((option = getopt(argc, argv, "f:d:v:t:c:")) != -1) {
    switch (option) {
      case 'f':
        config = optarg;
        break;
      case 'd':
        dataFile = optarg;
        break;
      case 'v':
        dbVersion = optarg;
        break;
      case 't':
        clientType = static_cast<unsigned>(std::strtoul(optarg, nullptr, 10));
        break;
      case 'c':
        caFile = optarg;
        break;
      default:
        return Usage();
    }
  }
  if (argc - optind != 3 || std::string(argv[optind]) != "ping") return Usage();
  const std::string host = argv[optind + 1];
  const int port = std::atoi(argv[optind + 2]);

  qn_test::PingRequest ping;
  ping.db_version = dbVersion;
  ping.client_type = static_cast<std::uint8_t>(clientType);
  ping.token = ReadKey(config, TokenKey(clientType));
  if (clientType == 5 && ping.token.empty()) ping.token = ReadKey(config, QNPreferenceKeys::kCwsClientToken);
  ping.uuid = ReadKey(dataFile, QNPreferenceKeys::kTolvaneUuid);
  const std::string serverToken = ReadKey(config, QNPreferenceKeys::kCwsClientToken);
  if (ping.token.empty()) std::cerr << "warning: no token for client type " << clientType << " (-f)\n";

  qn_test::TlsTestClient client;
  qn_test::TlsTestClient::Options options;
  options.ca_file = caFile;
  if (!client.Connect(host, port, options)) {
    std::cout << "TLS connection to " << host << ":" << port << " failed\n";
    return 1;
  }
  std::cout << "connected to " << host << ":" << port << " over " << client.version_text()
            << (caFile.empty() ? " (server certificate not verified)" : " (server certificate verified)") << "\n";
  if (!client.Send(qn_test::MakeSignedPing(ping))) {
    std::cout << "sending the ping failed\n";
    return 1;
  }
  const auto reply = client.ReadReply();
  if (!reply) {
    std::cout << "no reply: the connection was closed\n";
    return 1;
  }
  if (reply->IsBinaryError()) {
    const unsigned code = reply->payload[0];
    std::cout << "error reply " << code
              << (code == 109   ? " (signature refused)"
                  : code == 107 ? " (database version differs)"
                                : "")
              << "\n";
    return 1;
  }
  std::cout << "reply type 0x" << std::hex << unsigned{reply->type} << std::dec << ": " << reply->Text() << "\n";
  const bool verified = qn_test::VerifyJsonReply(*reply, serverToken, ping.uuid, "");
  std::cout << "reply signature (client type " << unsigned{reply->signature.size() > 5 ? reply->signature[5] : 0u}
            << "): " << (verified ? "verified" : "NOT verified") << "\n";
  return verified && reply->Text() == "{\"stat\":\"ok\"}" ? 0 : 1;
}
