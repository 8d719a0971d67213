#pragma once
// A TCP port for a server that a test starts and that binds the port itself
// (the daemon's control and client ports, lighttpd).

namespace qn_test {

// A port that no other process binds until this test process ends, or 0.
//
// A port found free by binding port 0 and closing it again can be taken by
// any other process's bind(0) before the server binds it; a test of the
// control port then talked to a stranger, such as an HTTP stand-in that waits
// for the rest of a request for ever. So the port comes from below the
// kernel's range for automatic ports, which no bind(0) or connect() hands
// out, and is held by a lock file for this process's lifetime, so that tests
// running at the same time never pick the same one.
int FreePort();

}  // namespace qn_test
