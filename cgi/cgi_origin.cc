#include "cgi_origin.h"

#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

struct Authority {
  std::string host;  // lower case; an IPv6 literal keeps its brackets
  long port = -1;    // -1: not given
};

std::string Lower(std::string_view text) {
  std::string out;
  for (const char c : text) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

// "host", "host:port" or "[v6]:port", after any "user@".
bool ParseAuthority(std::string_view text, Authority* out) {
  const size_t at = text.rfind('@');
  if (at != std::string_view::npos) text.remove_prefix(at + 1);
  size_t hostEnd;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    hostEnd = close + 1;
  } else {
    hostEnd = text.find(':');
    if (hostEnd == std::string_view::npos) hostEnd = text.size();
  }
  if (hostEnd == 0) return false;
  out->host = Lower(text.substr(0, hostEnd));
  std::string_view rest = text.substr(hostEnd);
  out->port = -1;
  if (rest.empty()) return true;
  if (rest.front() != ':') return false;
  rest.remove_prefix(1);
  if (rest.empty()) return true;  // "host:" means the scheme's port
  if (rest.size() > 5) return false;
  long port = 0;
  for (const char c : rest) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + (c - '0');
  }
  if (port > 65535) return false;
  out->port = port;
  return true;
}

long DefaultPort(std::string_view scheme) {
  const std::string lower = Lower(scheme);
  if (lower == "http") return 80;
  if (lower == "https") return 443;
  return -1;
}

// An Origin ("scheme://host[:port]") or a Referer (the same, then a path)
// names the request's own host when host and port agree; a port left out on
// either side is the URL scheme's default.
bool NamesOwnHost(std::string_view url, const Authority& own) {
  const size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos || schemeEnd == 0) return false;
  const std::string_view scheme = url.substr(0, schemeEnd);
  std::string_view rest = url.substr(schemeEnd + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  Authority named;
  if (!ParseAuthority(rest, &named)) return false;
  const long namedPort = named.port >= 0 ? named.port : DefaultPort(scheme);
  const long ownPort = own.port >= 0 ? own.port : DefaultPort(scheme);
  return named.host == own.host && namedPort == ownPort;
}

bool Present(const char* header) { return header != nullptr && *header != '\0'; }

}  // namespace

int cgiSameOriginCheck(const char* origin, const char* referer, const char* host) {
  if (!Present(origin) && !Present(referer)) return 1;
  // Some web servers pass no Host header on (their SERVER_NAME is their own
  // configured name, not what the browser asked for): nothing to compare.
  if (!Present(host)) return 1;
  Authority own;
  if (!ParseAuthority(host, &own)) return 0;
  if (Present(origin) && !NamesOwnHost(origin, own)) return 0;
  if (Present(referer) && !NamesOwnHost(referer, own)) return 0;
  return 1;
}

int cgiRequestIsSameOrigin() {
  return cgiSameOriginCheck(std::getenv("HTTP_ORIGIN"), std::getenv("HTTP_REFERER"), std::getenv("HTTP_HOST"));
}
