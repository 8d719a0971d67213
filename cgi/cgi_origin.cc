#include "cgi_origin.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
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

bool IsIpLiteral(const std::string& host) {
  unsigned char address[16];
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), address) == 1;
  }
  return inet_pton(AF_INET, host.c_str(), address) == 1;
}

std::string WithoutFinalDot(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

std::string_view FirstLabel(std::string_view name) { return name.substr(0, name.find('.')); }

// "nas", "nas.local" and "nas.example.lan" all name a machine called "nas"
// or "nas.example.lan". A machine that calls itself "localhost" gets no
// domain forms: "localhost.<anything>" is anybody's name.
bool NamesThisMachine(const std::string& host, const char* ownHostName) {
  if (host == "localhost") return true;
  if (ownHostName == nullptr) return false;
  const std::string own = WithoutFinalDot(Lower(ownHostName));
  if (own.empty()) return false;
  if (host == own) return true;
  const std::string_view ownLabel = FirstLabel(own);
  return ownLabel != "localhost" && FirstLabel(host) == ownLabel;
}

bool FetchSiteAllows(const char* fetchSite) {
  return !Present(fetchSite) || std::strcmp(fetchSite, "same-origin") == 0 || std::strcmp(fetchSite, "none") == 0;
}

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

int cgiHostIsOwn(const char* host, const char* ownHostName) {
  if (!Present(host)) return 1;
  // A Host header has no user part: "nas@evil.example" is no name of ours.
  if (std::strchr(host, '@') != nullptr) return 0;
  Authority named;
  if (!ParseAuthority(host, &named)) return 0;
  const std::string name = WithoutFinalDot(named.host);
  return IsIpLiteral(name) || NamesThisMachine(name, ownHostName) ? 1 : 0;
}

int cgiRequestAllowed(const cgiRequestHeaders* headers, int changesState, const char* ownHostName) {
  if (headers == nullptr) return 0;
  if (!cgiHostIsOwn(headers->host, ownHostName)) return 0;
  if (!FetchSiteAllows(headers->fetchSite)) return 0;
  if (!cgiSameOriginCheck(headers->origin, headers->referer, headers->host)) return 0;
  // What remains unrefused without any of the three is a cross-site request
  // of a browser that sends none of them, or no browser at all.
  if (changesState && !Present(headers->fetchSite) && !Present(headers->origin) && !Present(headers->referer)) {
    return 0;
  }
  return 1;
}

int cgiRequestIsAllowed(int changesState) {
  char ownHostName[HOST_NAME_MAX + 1] = {};
  if (gethostname(ownHostName, sizeof(ownHostName) - 1) != 0) ownHostName[0] = '\0';
  const cgiRequestHeaders headers{std::getenv("HTTP_HOST"), std::getenv("HTTP_ORIGIN"), std::getenv("HTTP_REFERER"),
                                  std::getenv("HTTP_SEC_FETCH_SITE")};
  return cgiRequestAllowed(&headers, changesState, ownHostName);
}
