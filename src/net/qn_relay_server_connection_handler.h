#pragma once
// QNRelayServerConnectionHandler: the server's connection to one relay
// server. On its run thread it connects over TLS, asks for a relay port (the
// public port on the relay server that clients connect to), and then reads
// the relay's byte messages: the grant (or a refusal), and one announcement
// per client waiting on the relay port, for which it opens a relayed client
// connection (QNRelayPeerConnectionHandler) once the owner lets it accept
// clients. A refresh thread keeps a granted port alive. What happens is
// reported to the observer.
//
// Messages are cut by the lengths their types imply and what follows a
// message in the same record is kept for the next, so a grant followed at
// once by an announcement, or two announcements in one record, are each
// handled. Only the first grant counts (one refresh thread per connection);
// a later one is logged and ignored. An allocate request that gets no answer
// within the port wait ends the connection as dropped.
//
// Threads: the owner calls start, stop, set_observer and
// set_accepts_clients; the run thread reads, handles messages, starts
// relayed clients and makes every observer call; the refresh thread writes
// refreshes; relayed clients' read threads call on_client_close. stop wakes
// the run thread at once (it closes the connection), so it returns when the
// relayed clients have been closed, not after a receive time-out. The owner
// stops the connection before destroying it or its observer, never from an
// observer callback.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "common/qn_mutex.h"
#include "common/qn_networking_constants.h"
#include "common/qn_thread.h"
#include "net/qn_relay_server_connection_observer.h"
#include "net/qn_tcp_connection_handler.h"

class QNRelayPeerConnectionHandler;
class QNTCPConnection;

struct QNRelayServerConnectionSettings {
  QNTCPConnectionHandlerSettings connection;
  // Time between two refreshes of a granted port.
  std::chrono::milliseconds refresh_interval = std::chrono::seconds(kQNRelayServerRefreshInterval);
  // How long the relay server may take to answer the allocate request.
  std::chrono::milliseconds port_wait = std::chrono::seconds(30);
  // Time to live of the port, sent with the allocate request.
  std::uint16_t time_to_live = kQNRelayServerTTL;
};

enum _QNRelayedRequestType : std::uint8_t {
  kQNRelayedRequestAllocate = 1,
  kQNRelayedRequestRefresh = 3,
};

class QNRelayServerConnectionHandler : public QNTCPConnectionHandler {
 public:
  QNRelayServerConnectionHandler(std::string host, int port, QNRelayServerConnectionSettings settings);
  // Stops the connection (a stopped one again: nothing more happens).
  ~QNRelayServerConnectionHandler() override;

  // Null clears it; a callback already running goes on, no further one starts.
  void set_observer(QNRelayServerConnectionObserver* observer);
  // Announcements that arrive while false are logged and dropped.
  void set_accepts_clients(bool accepts) { accepts_clients_ = accepts; }

  // Starts the run thread and returns at once; false (logged) when already
  // started or when the system refuses the thread.
  [[nodiscard]] bool start() override;
  // Ends the connection and its relayed clients and waits for both threads.
  virtual void stop();

  // Writes the allocate request (with the time to live) or a refresh.
  [[nodiscard]] bool sendRequest(_QNRelayedRequestType type);
  // The on-terminate callback of every relayed client connection.
  void on_client_close(std::shared_ptr<QNTCPConnection> connection);

  // The granted port, kQNInvalidPort until a grant.
  int relay_port() const { return relay_port_; }
  std::size_t client_count() const EXCLUDES(clients_mutex_);

  // One message of the relay server, cut by the length of its type.
  void handleReceivedData(const char* data, unsigned int length) override;

 protected:
  std::size_t messageLength(const std::string& buffered) const override;

 private:
  using Client = std::shared_ptr<QNRelayPeerConnectionHandler>;

  void run_loop();
  void refresh_loop();
  // Reads and handles messages until the connection is closed or drops.
  void readMessages();
  void handleGrant(int port);
  void handleAnnouncement(const char* token, unsigned int length);
  void handleConnectionClosed();
  void stopClients() EXCLUDES(clients_mutex_);
  void markClosed() EXCLUDES(refresh_mutex_);
  void startRefreshThread() EXCLUDES(refresh_mutex_);
  QNRelayServerConnectionObserver* observer() const EXCLUDES(observer_mutex_);

  const QNRelayServerConnectionSettings relay_settings_;

  std::atomic<int> relay_port_{kQNInvalidPort};
  std::atomic<bool> accepts_clients_{false};
  // Set by stop and when the connection drops; read by both loops.
  std::atomic<bool> closed_{false};

  // The run thread's own: whether the allocate request was answered, and
  // whether a port was granted.
  bool answered_ = false;
  bool granted_ = false;

  // Touched by the owner only.
  QNThread run_thread_;

  QNMutex refresh_mutex_;
  QNCondVar refresh_wakeup_;
  QNThread refresh_thread_ GUARDED_BY(refresh_mutex_);

  mutable QNMutex clients_mutex_;
  std::list<Client> clients_ GUARDED_BY(clients_mutex_);

  mutable QNMutex observer_mutex_;
  QNRelayServerConnectionObserver* observer_ GUARDED_BY(observer_mutex_) = nullptr;
};
