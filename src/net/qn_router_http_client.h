#pragma once
// QNRouterHttpClient: the HTTP of the exchanges with the home router (its
// root description, its SOAP actions), one request per connection. Every
// wait goes through the pass's QNExchangeWaiter, so a router that stalls
// holds a pass no longer than its deadline and a cancel ends it at once;
// everything read from the router (status line, header and body together)
// is capped, so a router that floods costs at most that many bytes.
//
// Only "http://" URLs whose host is an IPv4 address in dotted form: routers
// name themselves by address, and a name would need a resolver that no
// deadline bounds.
//
// Threads: one pass on one thread; no state is kept between requests.
// Failures: an empty result and one WARN line with the URL and the reason.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "net/qn_exchange_waiter.h"

struct QNRouterHttpReply {
  int status = 0;
  std::string body;
};

class QNRouterHttpClient {
 public:
  // waiter: not owned, outlives this. maxReplySize: the most bytes one reply
  // may have, status line and header included.
  QNRouterHttpClient(const QNExchangeWaiter& waiter, std::size_t maxReplySize);

  // A GET whose reply is a success (2xx).
  std::optional<QNRouterHttpReply> get(const std::string& url) const;
  // A POST of a SOAP action to a control URL; any status (a SOAP fault comes
  // with 500).
  std::optional<QNRouterHttpReply> postSoap(const std::string& url, const std::string& soapAction,
                                            const std::string& body) const;

  const QNExchangeWaiter& waiter() const { return waiter_; }

  // The value of a header field (the first of that name, case ignored,
  // blanks trimmed) in a header whose first line is a status or request line.
  static std::optional<std::string_view> headerField(std::string_view header, std::string_view name);

 private:
  std::optional<QNRouterHttpReply> exchange(const std::string& method, const std::string& url,
                                            const std::string& extraHeader, const std::string& body) const;

  const QNExchangeWaiter& waiter_;
  const std::size_t max_reply_size_;
};
