#pragma once
// The admin page's guard against cross-site requests: a page on another
// site must not make the owner's browser log the daemon into another
// account or change its root folders. Pure functions of the request's
// headers; no state.

// The cross-site guard of the page's state-changing requests: 1 when neither
// an Origin nor a Referer names a host other than `host` (the request's own
// Host header), 0 otherwise. A missing or empty Origin or Referer names no
// host; one that is present but names no host ("null", not a URL) counts as
// foreign. Without a Host (a web server that does not pass it on) there is
// nothing to compare with, and the request passes.
int cgiSameOriginCheck(const char* origin, const char* referer, const char* host);

// cgiSameOriginCheck on HTTP_ORIGIN, HTTP_REFERER and HTTP_HOST.
int cgiRequestIsSameOrigin();
