#pragma once
// The admin page's guard against requests from other web pages: a page on
// another site, or one that rebinds its own DNS name to the NAS, must not
// make the owner's browser log the daemon into another account or change its
// root folders. Pure functions of the request's headers; no state.
//
// A request may ask the daemon when
// - its Host is an IP literal, "localhost" or the machine's own name (with or
//   without a domain): a rebinding page sends its own name as Host;
// - its Sec-Fetch-Site, when the browser sends one, is "same-origin" or
//   "none" (typed into the address bar);
// - neither an Origin nor a Referer names a host other than the Host;
// - and, for an action that changes the daemon's state, at least one of
//   Sec-Fetch-Site, Origin or Referer is there: a cross-site GET of an old
//   browser with a no-referrer policy carries none of them, while the page's
//   own requests carry at least one. Read-only actions keep working from
//   scripts and plain HTTP clients that send none.

// The headers of one request; a null or empty text is a header not sent.
struct cgiRequestHeaders {
  const char* host;
  const char* origin;
  const char* referer;
  const char* fetchSite;  // Sec-Fetch-Site
};

// 1 when neither an Origin nor a Referer names a host other than `host` (the
// request's own Host header), 0 otherwise. A missing or empty Origin or
// Referer names no host; one that is present but names no host ("null", not
// a URL) counts as foreign. Without a Host (a web server that does not pass
// it on) there is nothing to compare with, and the request passes.
int cgiSameOriginCheck(const char* origin, const char* referer, const char* host);

// 1 when the Host header ("name[:port]") names this machine: an IPv4 or a
// bracketed IPv6 literal, "localhost", or `ownHostName` (the machine's name
// as gethostname gives it) with or without a domain; compared without
// regard to case or a final dot. A request without a Host passes (HTTP/1.0,
// a run from a shell): a browser always sends one.
int cgiHostIsOwn(const char* host, const char* ownHostName);

// The whole guard: 1 when the request may ask the daemon.
int cgiRequestAllowed(const cgiRequestHeaders* headers, int changesState, const char* ownHostName);

// cgiRequestAllowed on HTTP_HOST, HTTP_ORIGIN, HTTP_REFERER and
// HTTP_SEC_FETCH_SITE, with the machine's own host name.
int cgiRequestIsAllowed(int changesState);
