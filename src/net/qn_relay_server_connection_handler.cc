/*
 * Runs one relay server connection from connect to teardown. The run thread connects, sends the
 * allocate request and handles messages until closed_ is set or a read ends; a grant starts the
 * refresh thread, and an admitted announcement adds a client to clients_. markClosed sets the
 * closed_ flag that both loops watch. stop then joins the refresh thread, closes the connection
 * and joins the run thread, which stops the remaining clients as its last step.
 */
#include "net/qn_relay_server_connection_handler.h"

#include <algorithm>
#include <cerrno>

#include "common/qn_encoding.h"
#include "common/qn_errno_text.h"
#include "common/qn_logger.h"
#include "common/qn_method_scope_logger.h"
#include "net/qn_client_admission.h"
#include "net/qn_relay_peer_connection_handler.h"
#include "net/qn_tcp_relay_client_connection.h"

namespace {

// Messages of the relay server; integers big-endian, no length field: the
// type gives the length.
enum QNRelayMessageType : std::uint8_t {
  kGrant = 2,               // type, relay port (32 bits)
  kIgnored = 4,             // type
  kAnnouncement = 6,        // type, 8 bytes naming one waiting client
  kNoPortsAvailable = 16,   // type
  kAllocationMismatch = 18  // type
};
// Both lengths include the type byte: 1 + 4 for the port, 1 + 8 for the client's token.
constexpr std::size_t kGrantLength = 5;
constexpr std::size_t kAnnouncementLength = 9;

}  // namespace

// The base is initialised first, so settings.connection is read before settings is moved into
// relay_settings_.
QNRelayServerConnectionHandler::QNRelayServerConnectionHandler(std::string host, int port,
                                                               QNRelayServerConnectionSettings settings)
    : QNTCPConnectionHandler(std::move(host), port, settings.connection), relay_settings_(std::move(settings)) {}

// Both threads use this class's members, so they have to end before those are destroyed. Inside a
// destructor the call reaches this class's stop, not an override of it.
QNRelayServerConnectionHandler::~QNRelayServerConnectionHandler() { stop(); }

void QNRelayServerConnectionHandler::set_observer(QNRelayServerConnectionObserver* observer) {
  QNMutexLock lock(observer_mutex_);
  observer_ = observer;
}

QNRelayServerConnectionObserver* QNRelayServerConnectionHandler::observer() const {
  QNMutexLock lock(observer_mutex_);
  return observer_;
}

std::size_t QNRelayServerConnectionHandler::client_count() const {
  QNMutexLock lock(clients_mutex_);
  return clients_.size();
}

bool QNRelayServerConnectionHandler::start() {
  QN_METHOD_SCOPE();
  if (run_thread_.Joinable()) {
    QN_LOG_ERROR("QNRelayServerConnectionHandler - already started");
    return false;
  }
  if (!run_thread_.Start([this] { run_loop(); })) {
    QN_LOG_ERROR("QNRelayServerConnectionHandler - cannot start the run thread: " << ErrnoText(errno));
    return false;
  }
  return true;
}

bool QNRelayServerConnectionHandler::sendRequest(_QNRelayedRequestType type) {
  switch (type) {
    case kQNRelayedRequestAllocate: {
      // The type byte, then the time to live in two bytes: 600 (0x0258) is sent as 01 02 58.
      char message[3] = {static_cast<char>(type)};
      shortToByteArray(relay_settings_.time_to_live, message + 1);
      return sendData(message, sizeof(message));
    }
    case kQNRelayedRequestRefresh: {
      const char message = static_cast<char>(type);
      return sendData(&message, 1);
    }
  }
  return false;
}

void QNRelayServerConnectionHandler::run_loop() {
  QN_METHOD_SCOPE();
  // The qualified name matters: a plain start() would call this class's override, which finds the
  // run thread already there and returns false.
  if (!QNTCPConnectionHandler::start()) {
    // A start interrupted by stop is no failure to report.
    if (!closed_) {
      if (auto* watcher = observer()) {
        watcher->relay_server_connection_failed();
      }
    }
    return;
  }
  // A stop during the connect has set closed_ by now; no request is sent then and control goes
  // straight to the teardown.
  if (!closed_) {
    if (sendRequest(kQNRelayedRequestAllocate)) {
      QN_LOG_DEBUG("Sent allocate relay port request");
      readMessages();
    } else if (!closed_) {
      // The connection was made, so a failed send is reported as dropped, not as failed.
      handleConnectionClosed();
    }
  }
  // Reached after a stop and after a drop alike. Clients are added on this thread only, so once
  // readMessages has returned no new one can join the list that stopClients empties.
  close();
  stopClients();
}

void QNRelayServerConnectionHandler::readMessages() {
  // Fixed once, before the loop, so messages that are no answer do not extend it: with a wait of
  // 30 s, an ignored message after 20 s leaves 10 s.
  const auto portWaitEnd = Clock::now() + relay_settings_.port_wait;
  while (!closed_) {
    // A refusal counts as an answer too; after it the loop reads on without a deadline until the
    // connection ends.
    const ReceiveResult result = receiveData(answered_ ? kNoDeadline : portWaitEnd);
    if (result == ReceiveResult::kMessage) {
      continue;
    }
    if (closed_) {
      return;  // stopped by the owner
    }
    if (result == ReceiveResult::kTimedOut) {
      QN_LOG_ERROR("(Relay Server): no answer to the allocate request within " << relay_settings_.port_wait.count()
                                                                               << " ms");
    } else {
      QN_LOG_ERROR("(Relay Server): connection dropped");
    }
    handleConnectionClosed();
    return;
  }
}

// Looks only at the first buffered byte to choose the length. With 14 bytes held, a grant and an
// announcement, it gives 5 for the grant; with 3 bytes of a grant it gives kIncomplete, and the
// rest has to arrive first.
std::size_t QNRelayServerConnectionHandler::messageLength(const std::string& buffered) const {
  if (buffered.empty()) {
    return kIncomplete;
  }
  std::size_t expected = 1;
  switch (static_cast<std::uint8_t>(buffered[0])) {
    case kGrant:
      expected = kGrantLength;
      break;
    case kAnnouncement:
      expected = kAnnouncementLength;
      break;
    case kIgnored:
    case kNoPortsAvailable:
    case kAllocationMismatch:
      break;
    default:
      // A type whose length nobody knows: everything held goes with it.
      expected = buffered.size();
      break;
  }
  return buffered.size() >= expected ? expected : kIncomplete;
}

void QNRelayServerConnectionHandler::handleReceivedData(const char* data, unsigned int length) {
  if (data == nullptr || length == 0) {
    return;
  }
  const auto type = static_cast<std::uint8_t>(data[0]);
  switch (type) {
    case kGrant:
      // The length is not checked again here: the four port bytes are present because
      // messageLength asks for all 5 before it reports a grant as complete.
      handleGrant(static_cast<int>(intFromByteArray(data + 1)));
      return;
    case kAnnouncement:
      handleAnnouncement(data + 1, length - 1);
      return;
    case kNoPortsAvailable:
    case kAllocationMismatch:
      QN_LOG_ERROR((type == kNoPortsAvailable ? "No relay ports available" : "Relay port allocation mismatch"));
      answered_ = true;
      if (auto* watcher = observer()) {
        watcher->relay_port_failed();
      }
      return;
    case kIgnored:
      return;
    default:
      QN_LOG_WARN("(Relay Server): ignoring " << length << " bytes of unknown message type " << unsigned{type});
      return;
  }
}

void QNRelayServerConnectionHandler::handleGrant(int port) {
  if (granted_) {
    QN_LOG_WARN("(Relay Server): ignoring a further grant of port " << port << "; port " << relay_port_
                                                                    << " stays in use");
    return;
  }
  granted_ = true;
  answered_ = true;
  // Stored before the observer is called, so a callback that asks relay_port() already gets the
  // new port.
  relay_port_ = port;
  startRefreshThread();
  if (auto* watcher = observer()) {
    watcher->relay_port_received(port);
  }
}

void QNRelayServerConnectionHandler::startRefreshThread() {
  QNMutexLock lock(refresh_mutex_);
  // closed_ is tested under the mutex that markClosed sets it under. Either the flag is seen here
  // and no thread starts, or the thread is in refresh_thread_ before stop looks for it.
  if (!closed_ && !refresh_thread_.Start([this] { refresh_loop(); })) {
    // The grant lapses unrefreshed and the server drops the connection.
    QN_LOG_ERROR("RelayServerConnectionHandler - cannot start the refresh loop: " << ErrnoText(errno));
  }
}

void QNRelayServerConnectionHandler::refresh_loop() {
  QN_LOG_INFO("RelayServerConnectionHandler - starting refresh loop");
  QNMutexLock lock(refresh_mutex_);
  // The body runs when a full interval has passed without closed_ being set, so the first refresh
  // goes out one interval after the grant. A failed send does not end the loop; drops are reported
  // by the run thread.
  while (!refresh_wakeup_.WaitFor(lock, relay_settings_.refresh_interval, [this] { return closed_.load(); })) {
    // Sent under the mutex, so stop never closes the connection under a
    // refresh that is being written.
    (void)sendRequest(kQNRelayedRequestRefresh);
  }
  QN_LOG_INFO("RelayServerConnectionHandler - refresh loop terminating");
}

void QNRelayServerConnectionHandler::handleAnnouncement(const char* token, unsigned int length) {
  QN_LOG_INFO("QNRelayServerConnectionHandler - received connection attempt");
  if (!accepts_clients_ || closed_) {
    return;
  }
  // Relayed clients count against the caps of accepted ones.
  auto admission =
      QNClientAdmission::Process().AdmitRelayed(host(), QNClientAdmission::Caps::From(settings().transport));
  if (!admission) {
    return;
  }
  auto client = std::make_shared<QNRelayPeerConnectionHandler>(host(), port(), token, length, settings().transport,
                                                               std::move(admission));
  // The callback holds a plain this, so the clients must be stopped before this object goes;
  // run_loop does that before the join in stop returns.
  client->set_on_terminate_callback(
      [this](std::shared_ptr<QNTCPConnection> connection) { on_client_close(std::move(connection)); });
  {
    QNMutexLock lock(clients_mutex_);
    // Listed before its start, so that on_client_close can find the client even if its connection
    // ends while start is still running.
    clients_.push_back(client);
  }
  // The client's connect and handshake run here; the relay server sends
  // nothing meanwhile that could not wait.
  (void)client->start();
  QN_LOG_INFO("QNRelayServerConnectionHandler - started connection handler for new client");
}

void QNRelayServerConnectionHandler::on_client_close(std::shared_ptr<QNTCPConnection> connection) {
  QN_LOG_DEBUG("RelayServerConnectionHandler - on_client_close");
  // Declared outside the locked block, so that a last reference is released after clients_mutex_,
  // and the client is not destroyed under it.
  Client removed;
  {
    QNMutexLock lock(clients_mutex_);
    // client_connection takes the client's own mutex while clients_mutex_ is held; code that needs
    // both must keep that order. A client that is no longer listed is simply not found.
    const auto found = std::find_if(clients_.begin(), clients_.end(), [&connection](const Client& client) {
      return client->client_connection() == connection;
    });
    if (found != clients_.end()) {
      removed = std::move(*found);
      clients_.erase(found);
    }
  }
}

void QNRelayServerConnectionHandler::markClosed() {
  {
    QNMutexLock lock(refresh_mutex_);
    // Set under the mutex so that the refresh loop cannot test the flag, miss the signal and then
    // sleep a whole interval. Nothing sets it back to false, so an object serves one connection.
    closed_ = true;
  }
  refresh_wakeup_.SignalAll();
}

void QNRelayServerConnectionHandler::handleConnectionClosed() {
  markClosed();
  if (auto* watcher = observer()) {
    watcher->relay_server_connection_dropped();
  }
}

void QNRelayServerConnectionHandler::stopClients() {
  for (;;) {
    Client client;
    {
      QNMutexLock lock(clients_mutex_);
      if (clients_.empty()) {
        return;
      }
      // Takes the front afresh on each round instead of keeping an iterator, since on_client_close
      // may erase entries while the mutex is free. The shared pointer keeps the client alive
      // through its stop.
      client = clients_.front();
    }
    // Not under the mutex: a closing client's read thread takes it in
    // on_client_close.
    client->stop();
    QNMutexLock lock(clients_mutex_);
    // Removes by value, which does nothing if on_client_close has already taken the client out.
    clients_.remove(client);
  }
}

void QNRelayServerConnectionHandler::stop() {
  QN_METHOD_SCOPE();
  markClosed();
  QN_LOG_INFO("QNRelayServerConnectionHandler stopping refresh loop");
  QNThread refresh;
  {
    QNMutexLock lock(refresh_mutex_);
    if (!refresh_thread_.IsCurrent()) {
      // Moved out under the mutex but joined without it: refresh_loop needs the same mutex to wake
      // and finish, so joining while holding it would deadlock.
      refresh = std::move(refresh_thread_);
    }
  }
  if (refresh.Joinable()) {
    QN_LOG_INFO("QNRelayServerConnectionHandler waiting for the refresh loop");
    refresh.Join();
  }
  QN_LOG_INFO("QNRelayServerConnectionHandler refresh loop stopped");
  // Wakes the run thread from its read at once.
  close();
  // A thread cannot join itself, hence the second test. This join also waits for the relayed
  // clients, which the run thread stops before it ends.
  if (run_thread_.Joinable() && !run_thread_.IsCurrent()) {
    QN_LOG_INFO("QNRelayServerConnectionHandler waiting for run loop");
    run_thread_.Join();
  }
  QN_LOG_INFO("QNRelayServerConnectionHandler everything stopped");
  QN_LOG_DEBUG("clients size = " << client_count());
}
