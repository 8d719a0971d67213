#pragma once
// The daemon's local control port: a TCP listener on the loopback address
// through which the web admin page logs the owner in and out and reads or
// changes the server's settings.
//
// It owns the listening socket and one accept thread, and serves one
// connection at a time: read one NUL-terminated request, run the command on
// the accept thread, write one JSON reply, close. A request is capped in size
// and must arrive within the read time-out; a client that breaks either is
// dropped without a reply, so no client can hold the port. Transient accept
// errors are retried; only Stop ends the accept loop.
//
// Thread-safety: Listen and Stop are called by the daemon's start-up, run and
// shutdown sequences; commands run on the accept thread only.

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "common/qn_networking_constants.h"
#include "common/qn_service.h"
#include "common/qn_thread.h"

class QNServiceControl : public QNService {
 public:
  struct Limits {
    std::size_t max_request_bytes = 64 * 1024;
    std::chrono::milliseconds read_timeout = std::chrono::seconds(10);
  };

  QNServiceControl() = default;
  explicit QNServiceControl(Limits limits) : limits_(limits) {}
  ~QNServiceControl() override;

  const Limits& limits() const { return limits_; }

  // Opens 127.0.0.1:port (0 picks a free port) and starts the accept thread.
  [[nodiscard]] bool Listen(int port);
  bool IsRunning() const { return listening_socket_ != kQNInvalidSocket; }
  // The port actually bound, or kQNInvalidPort while closed.
  int port() const { return port_; }
  void Stop();

  // Runs one request text (NUL already removed) and returns its reply; an
  // empty reply means the connection is closed without data.
  std::string RunCommand(const std::string& request);

 private:
  void ThreadRoutine();
  void ProcessCommand(int connection);
  std::optional<std::string> ReadRequest(int connection) const;
  static void WriteReply(int connection, const std::string& reply);

  // Commands (qn_service_control_commands.cc). `arguments` is the text after
  // the command line; `hasArguments` tells whether the line feed was there.
  std::string ProcessLogin(const std::string& arguments, bool hasArguments, bool registerUser);
  std::string ProcessLoginStatus();
  std::string ProcessLogout();
  std::string ProcessCancel();
  std::string ProcessQuit();
  std::string ProcessGetStatus();
  std::string ProcessGetHostname();
  std::string ProcessGetName();
  std::string ProcessSetName(const std::string& arguments, bool hasArguments);
  std::string ProcessGetRootFolders();
  std::string ProcessEditRootFolders(const std::string& arguments);
  std::string ProcessGetPort();
  std::string ProcessSetPort(const std::string& arguments, bool hasArguments);

  const Limits limits_{};
  std::atomic<int> listening_socket_{kQNInvalidSocket};
  std::atomic<int> port_{kQNInvalidPort};
  QNThread accept_thread_;
};
