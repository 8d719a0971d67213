/*
 * Translates between protocol version numbers and their short texts by searching one table in both
 * directions, so an entry added there is known to both functions at once.
 */
#include "net/qn_transport_settings.h"

#include <algorithm>
#include <iterator>

namespace {

struct TlsVersionName {
  int version;
  const char* text;
};

const TlsVersionName kTlsVersionNames[] = {
    {TLS1_VERSION, "1.0"}, {TLS1_1_VERSION, "1.1"}, {TLS1_2_VERSION, "1.2"}, {TLS1_3_VERSION, "1.3"}};

}  // namespace

int QNTlsVersionFromText(const std::string& text) {
  const auto found = std::find_if(std::begin(kTlsVersionNames), std::end(kTlsVersionNames),
                                  [&text](const TlsVersionName& name) { return text == name.text; });
  // The match is exact: "1.2" is found, while "TLS1.2" or "1.20" gives 0.
  return found == std::end(kTlsVersionNames) ? 0 : found->version;
}

std::string QNTlsVersionText(int version) {
  const auto found = std::find_if(std::begin(kTlsVersionNames), std::end(kTlsVersionNames),
                                  [version](const TlsVersionName& name) { return version == name.version; });
  return found == std::end(kTlsVersionNames) ? std::string() : found->text;
}
