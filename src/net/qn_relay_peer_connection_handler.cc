/*
 * Opens a separate connection to the relay server for one announced client and introduces it with
 * the identification bytes built at construction. start creates the connection, hands it the
 * callback and the admission ticket, publishes it under the mutex, and then connects and sends.
 * stop and client_connection work from that published pointer, so before start gets that far they
 * find nothing.
 */
#include "net/qn_relay_peer_connection_handler.h"

#include <algorithm>

#include "common/qn_logger.h"
#include "net/qn_tcp_relay_client_connection.h"
#include "net/tcp_ssl_socket.h"

namespace {

// The type byte comes first, then the token: 8 token bytes give a message of 9. A null token gives
// the type byte alone, whatever tokenLength says, and the copy range is then empty.
std::vector<unsigned char> IdentificationMessage(const char* token, unsigned tokenLength) {
  std::vector<unsigned char> message(1 + (token != nullptr ? tokenLength : 0));
  message[0] = QNRelayPeerConnectionHandler::kIdentificationType;
  std::copy(token, token + (message.size() - 1), message.begin() + 1);
  return message;
}

}  // namespace

QNRelayPeerConnectionHandler::QNRelayPeerConnectionHandler(std::string relayHost, int relayPort, const char* token,
                                                           unsigned tokenLength, QNTransportSettings settings,
                                                           std::shared_ptr<QNClientAdmission::Ticket> admission)
    : relay_host_(std::move(relayHost)),
      relay_port_(relayPort),
      settings_(std::move(settings)),
      identification_(IdentificationMessage(token, tokenLength)),
      admission_(std::move(admission)) {}

QNRelayPeerConnectionHandler::~QNRelayPeerConnectionHandler() = default;

void QNRelayPeerConnectionHandler::set_on_terminate_callback(QNTCPConnection::TerminateCallback callback) {
  on_terminate_ = std::move(callback);
}

std::shared_ptr<QNTCPRelayClientConnection> QNRelayPeerConnectionHandler::client_connection() const {
  QNMutexLock lock(mutex_);
  return connection_;
}

bool QNRelayPeerConnectionHandler::start() {
  if (client_connection()) {
    return true;
  }
  std::shared_ptr<QNSSLClient> socket;
  std::shared_ptr<QNTCPRelayClientConnection> connection;
  try {
    socket = std::make_shared<QNSSLClient>(settings_);
    connection = std::make_shared<QNTCPRelayClientConnection>(socket, settings_.max_frame_size);
    // Before anything can end the connection, so its end is always reported.
    connection->set_on_terminate_callback(on_terminate_);
    // Before the connect, so that the ledger can interrupt that too.
    connection->set_admission(std::move(admission_));
  } catch (const std::exception&) {
    // Nothing has been published at this point, so client_connection stays null and stop does
    // nothing.
    QN_LOG_ERROR("Out of memory for a relayed client; not serving it.");
    return false;
  }
  {
    // Published before the connect, so that stop and client_connection find the connection while
    // Connect is still running. The mutex covers the assignment only, not the network work.
    QNMutexLock lock(mutex_);
    connection_ = connection;
  }
  if (!socket->Connect(relay_host_, relay_port_)) {
    // The client stays listed until its relay connection ends; its place
    // among the client connections does not.
    connection->set_admission(nullptr);
    return false;
  }
  return connection->start(identification_.data(), static_cast<unsigned>(identification_.size()));
}

void QNRelayPeerConnectionHandler::stop() {
  // The local shared pointer keeps the connection alive through the close, which runs without the
  // mutex.
  if (const auto connection = client_connection()) {
    connection->CloseConnection();
  }
}
