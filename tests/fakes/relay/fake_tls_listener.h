#pragma once
// A TLS listener for the in-process stand-ins: it accepts on a loopback
// address (port 0: any free port), does the server handshake with the
// stand-in's certificate on a thread per connection and hands each
// connection to the stand-in's handler on that thread. The connections are
// the transport's QNSSLSocket used without a read thread: the handler reads
// with ReadData (which waits until data comes, the peer closes or the
// connection is closed), and any thread may write. Stop closes the listener
// and every connection and joins every thread.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "fake_workers.h"
#include "net/qn_ssl_utils.h"
#include "net/qn_transport_settings.h"

namespace qn_fake {

class TlsListener {
 public:
  using Handler = std::function<void(const std::shared_ptr<QNSSLSocket>&)>;
  // Asked before each handshake: false closes the connection unanswered.
  using Admission = std::function<bool()>;

  TlsListener(QNTransportSettings settings, Handler handler, Admission admission = nullptr);
  TlsListener(const TlsListener&) = delete;
  TlsListener& operator=(const TlsListener&) = delete;
  ~TlsListener() { Stop(); }

  bool Listen(const std::string& host, int port);
  void Stop();
  int port() const { return port_; }
  // A thread joined by Stop, for work that goes with a connection.
  bool Spawn(std::function<void()> work) { return workers_.Spawn(std::move(work)); }

 private:
  void AcceptLoop();
  void Serve(int fd);

  const QNTransportSettings settings_;
  const Handler handler_;
  const Admission admission_;
  QNSslCtxPtr context_;
  int listen_fd_ = -1;
  std::atomic<int> port_{-1};
  std::thread accept_thread_;
  Workers workers_;
};

}  // namespace qn_fake
