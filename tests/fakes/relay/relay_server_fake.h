#pragma once
// Stand-in of a relay server, on one loopback address.
//
// Service port (the relay servers' 5349; here any free port): TLS
// connections told apart by their first byte.
//  - Control connection, from the server to be relayed: "01 TTL(16 bits)"
//    asks for a relay port. The stand-in grants one ("02" + port, 32 bits)
//    by opening a TLS listener on that port of its address (the relay port),
//    or answers as its mode says. It records every refresh ("03").
//  - Identification connection, from the server for one announced client:
//    "05" + the 8 bytes of the announcement. Nothing is sent back; the
//    stand-in pipes bytes between it and the waiting client.
// Relay port: for each client that connects, the stand-in makes 8 random
// bytes, announces them on the control connection ("06" + 8 bytes) and waits
// for the identification connection that names them, then pipes.
//
// How a real relay server works inside is unknown here; this stand-in
// assumes only what the server's side implies. The server opens a TLS
// session to the relay server for each relayed client, so the relay
// terminates that TLS: it sees the client protocol in the clear. A client must therefore also speak TLS to the relay
// (the relay port is a TLS listener with the relay's certificate), and the
// relay pipes the decrypted bytes between the two sessions. An allocation
// lives as long as the stand-in: it does not expire when refreshes stop.
// The stand-in closes both ends of a pipe when either ends (a direction
// that is blocked writing to a client that stopped reading notices only when
// that write gives up).
//
// Thread-safe; everything it started ends with Stop.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/qn_mutex.h"
#include "fake_tls_listener.h"

namespace qn_fake {

class RelayServerFake {
 public:
  enum class Mode {
    kGrant,
    kNoPortsAvailable,       // answers 16
    kAllocationMismatch,     // answers 18
    kCloseBeforeGrant,       // closes the control connection unanswered
    kSilent,                 // never answers
    kGrantInvalid,           // grants port FF FF FF FF
    kGrantTwice,             // grants, then grants another port
    kGrantWithAnnouncement,  // the grant and an announcement in one record
    kRefuseIdentification,   // grants, but closes every later connection unanswered
  };
  using Clock = std::chrono::steady_clock;

  struct Options {
    QNTransportSettings tls;
    std::string host = "127.0.0.1";
    Mode mode = Mode::kGrant;
    // How long a client on the relay port waits for its identification.
    std::chrono::milliseconds identification_wait{10000};
  };

  explicit RelayServerFake(Options options);
  ~RelayServerFake() { Stop(); }

  bool Start();
  void Stop();

  int port() const { return service_.port(); }
  // The granted relay port; -1 before a grant.
  int relay_port() const;

  bool control_connection_open() const;
  int requested_time_to_live() const;
  std::vector<Clock::time_point> refreshes() const;
  // The 8 bytes of every announcement made and of every identification
  // connection, in order.
  std::vector<std::string> announcements() const;
  std::vector<std::string> identifications() const;
  // Announces these tokens in one record on the control connection.
  bool Announce(const std::vector<std::string>& tokens);

 private:
  struct Pending;

  void ServeService(const std::shared_ptr<QNSSLSocket>& socket);
  void ServeControl(const std::shared_ptr<QNSSLSocket>& socket);
  void ServeIdentification(const std::shared_ptr<QNSSLSocket>& socket);
  void ServeClient(const std::shared_ptr<QNSSLSocket>& socket);
  bool Answer(QNSSLSocket& socket);
  bool OpenRelayPort();
  void Pipe(QNSSLSocket& from, QNSSLSocket& to);
  bool AdmitService() const;

  const Options options_;
  mutable QNMutex mutex_;
  QNCondVar identified_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  int control_connections_ GUARDED_BY(mutex_) = 0;
  std::shared_ptr<QNSSLSocket> control_ GUARDED_BY(mutex_);
  int time_to_live_ GUARDED_BY(mutex_) = -1;
  std::vector<Clock::time_point> refreshes_ GUARDED_BY(mutex_);
  std::vector<std::string> announcements_ GUARDED_BY(mutex_);
  std::vector<std::string> identifications_ GUARDED_BY(mutex_);
  std::map<std::string, std::shared_ptr<Pending>> pending_ GUARDED_BY(mutex_);
  std::unique_ptr<TlsListener> relay_ GUARDED_BY(mutex_);
  TlsListener service_;
};

}  // namespace qn_fake
