/*
 * Carries one request from the connect to the end of its connection and leaves the request's
 * content to the subclass. Start connects and calls ExecuteRequest on the caller's thread, while
 * HandleReadData passes reply bytes to ProcessMessage on the read thread and on_connection_close
 * reports the end there. Both threads share the atomic flags and connection_, which is read
 * through Connection() so that the lock is held just long enough to copy the pointer. The static
 * helpers build prefixed frames for sending and judge replies, which come without the prefix.
 */
#include "protocol/qn_request_base.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "common/qn_encoding.h"
#include "common/qn_log_text.h"
#include "common/qn_logger.h"
#include "net/qn_tcp_request_connection.h"
#include "net/tcp_ssl_socket.h"

namespace {

// The type byte, four length bytes and the code, which HandleErrorResponse reads at offset 5.
constexpr unsigned kErrorReplySize = 6;

}  // namespace

QNRequestBase::QNRequestBase(const std::string& host, int port, const std::string& remoteUuid,
                             const QNTransportSettings& settings)
    : host_(host), port_(port), remote_uuid_(remoteUuid), settings_(settings) {}

// A virtual call in a destructor reaches the base's own Stop, not a subclass's override.
QNRequestBase::~QNRequestBase() { Stop(); }

std::string QNRequestBase::tolvane_uuid() const { return remote_uuid_; }

void QNRequestBase::set_request_finished_callback(FinishedCallback callback) {
  request_finished_ = std::move(callback);
}

void QNRequestBase::set_use_db_version(bool on) {
  // Stored before the lookup: a connection set up later takes the value in SetupConnection, one
  // that exists is told here.
  use_db_version_ = on;
  if (auto connection = Connection()) {
    (void)connection->UseDbVersion(on);
  }
}

std::shared_ptr<QNTCPRequestConnection> QNRequestBase::Connection() const {
  QNLockGuard lock(connection_mutex_);
  return connection_;
}

int QNRequestBase::Start() {
  // Set before connecting, because on_connection_close may clear it on the read thread before
  // Start returns; set later, it could stay true after the end.
  running_ = true;
  if (host_.empty() || port_ < 1) {
    QN_LOG_ERROR("RequestBase: Invalid connection endpoint!");
    running_ = false;
    success_ = false;
    return kInvalidEndpoint;
  }
  if (!SetupConnection()) {
    QN_LOG_ERROR("RequestBase: Could not connect to tolvane");
    running_ = false;
    success_ = false;
    return kNoConnection;
  }
  // running_ is not cleared here: the close ends the read thread, and on_connection_close clears
  // it there.
  if (!ExecuteRequest()) {
    success_ = false;
    Close();
    return kSendFailed;
  }
  return kStarted;
}

bool QNRequestBase::SetupConnection() {
  auto socket = std::make_shared<QNSSLClient>(settings_);
  // Both callbacks hold a bare this, so the read thread must have ended before the object goes;
  // the Stop in the destructors sees to that.
  auto connection = std::make_shared<QNTCPRequestConnection>(
      socket,
      [this](QNMsgServerBase* frame, unsigned size, unsigned& consumed) {
        return HandleReadData(frame, size, consumed);
      },
      settings_.max_frame_size);
  (void)connection->UseDbVersion(use_db_version_);
  connection->set_on_terminate_callback(
      [this](std::shared_ptr<QNTCPConnection> ended) { on_connection_close(std::move(ended)); });
  {
    // Stored before the read thread exists: a reply may close it at once.
    QNLockGuard lock(connection_mutex_);
    connection_ = connection;
  }
  bool connected = socket->Open(host_, port_);
  if (connected) {
    // The first reply frame has its deadline before the read thread exists.
    ArmReplyDeadline(*socket);
    connected = socket->StartReadThread();
    if (!connected) {
      socket->Close();
    }
  }
  if (!connected) {
    // A connection whose socket never had a read thread reports no end.
    QNLockGuard lock(connection_mutex_);
    // Without a stored connection a later Send returns false and Stop does nothing.
    connection_.reset();
    return false;
  }
  return true;
}

void QNRequestBase::ArmReplyDeadline(QNSSLSocket& socket) const {
  socket.SetReadDeadline(QNSSLSocket::Clock::now() + settings_.io_timeout);
}

void QNRequestBase::Stop() {
  // Outside the lock: the close waits for the read thread, which may run
  // the finished callback and, through it, an owner's lock.
  if (auto connection = Connection()) {
    (void)connection->CloseConnection();
  }
}

void QNRequestBase::Close() {
  // Set before the close, so that a frame handed over while the close is under way is already
  // dropped by HandleReadData.
  closed_ = true;
  Stop();
}

bool QNRequestBase::Send(const void* bytes, unsigned length) {
  // The local reference keeps the connection alive during the send, which runs without the lock.
  auto connection = Connection();
  return connection && connection->SendData(bytes, length);
}

bool QNRequestBase::HandleReadData(QNMsgServerBase* frame, unsigned size, unsigned& consumed) {
  if (closed_) {
    // Frames that came in one read with the one that ended the exchange.
    consumed = size;
    return true;
  }
  // An incomplete frame leaves the deadline where it was, so partial data gains no time.
  if (!ProcessMessage(frame, size, consumed)) {
    return false;
  }
  // A whole frame came: the next one has the io time-out from now. A source
  // that drips (a byte now and then, each read in time) still ends here.
  if (auto connection = Connection()) {
    // With a time-out of 10 s, a frame completed 4 s after the connect moves the deadline from 10
    // s to 14 s.
    ArmReplyDeadline(*connection->socket());
  }
  return true;
}

void QNRequestBase::on_connection_close(std::shared_ptr<QNTCPConnection> connection) {
  if (connection && connection->socket()->read_timed_out()) {
    QN_LOG_WARN("RequestBase: no complete reply frame from " << QNLogText(host_) << ":" << port_ << " within "
                                                             << settings_.io_timeout.count() << " ms");
  }
  running_ = false;
  ConnectionEnded();
  // A copy: the owner may drop this request from inside the callback.
  const FinishedCallback finished = request_finished_;
  if (finished) {
    // Stays the last step: the request may be gone when this returns, so no member may be touched
    // after it.
    finished();
  }
}

void QNRequestBase::HandleErrorResponse(const std::uint8_t* frame) {
  QN_LOG_ERROR("Received error response [" << static_cast<unsigned>(frame[5]) << "]");
  // Cleared before the close, since the close leads to the finished callback, whose owner reads
  // success().
  success_ = false;
  Close();
}

bool QNRequestBase::SendError(std::uint8_t code) {
  const QNMsgErrorResponse reply(code);
  if (!Send(&reply, static_cast<unsigned>(reply.MsgSize()))) {
    QN_LOG_ERROR("Request: unable to send error to the client.");
    return false;
  }
  return true;
}

std::vector<std::uint8_t> QNRequestBase::BuildRequestFrame(const std::string& dbVersion, std::uint8_t type,
                                                           const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> frame(QNMsgServerBase::kHeaderSize, 0);
  std::memcpy(frame.data(), dbVersion.data(), std::min(dbVersion.size(), QNMsgServerBase::kDbVersionSize));
  frame[QNMsgServerBase::kDbVersionSize] = type;
  // A payload of 300 bytes gives the length bytes 00 00 01 2C at offsets 11 to 14 and a frame of
  // 315 bytes.
  intToByteArray(static_cast<std::uint32_t>(payload.size()), frame.data() + QNMsgServerBase::kDbVersionSize + 1);
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

std::vector<std::uint8_t> QNRequestBase::SignAsServer() {
  if (ClientToken(kQNClientTypeTolvane).empty()) {
    // The key would be the salt alone, which anybody may know.
    QN_LOG_ERROR("RequestBase: no client token for type 1, nothing is signed or verified");
    return {};
  }
  return SignRequestData(kQNClientTypeTolvane, nullptr, 0);
}

QNRequestBase::ReplyKind QNRequestBase::ClassifyReply(const std::uint8_t* frame, unsigned size,
                                                      const std::vector<std::uint8_t>& ownTypes, unsigned& consumed) {
  // The caller must have at least one byte buffered. For kIncomplete and kOwn consumed is left
  // untouched; for kOwn the subclass sets it.
  const std::uint8_t type = frame[0];
  if (type == kQNMsgError) {
    if (size < kErrorReplySize) {
      return ReplyKind::kIncomplete;
    }
    consumed = kErrorReplySize;
    return ReplyKind::kError;
  }
  if (std::find(ownTypes.begin(), ownTypes.end(), type) != ownTypes.end()) {
    return ReplyKind::kOwn;
  }
  consumed = size;
  return ReplyKind::kUnknown;
}

bool QNRequestBase::SignedReplyComplete(const std::uint8_t* frame, unsigned size, std::uint64_t frameSize,
                                        unsigned& consumed) {
  // The sum is taken in 64 bits, so a declared length near the 32-bit limit cannot wrap round and
  // look complete. The signature's header must be buffered before its size is read below.
  if (size < frameSize + QNMsgSignature::kHeaderSize) {
    return false;
  }
  const auto* signature = reinterpret_cast<const QNMsgSignature*>(frame + frameSize);
  if (signature->MsgSize() != QNMsgSignature::kSize) {
    consumed = size;
    return true;
  }
  if (size < frameSize + QNMsgSignature::kSize) {
    return false;
  }
  // A frame of 25 bytes with its 27-byte signature consumes 52; bytes behind them stay for the
  // next frame.
  consumed = static_cast<unsigned>(frameSize + QNMsgSignature::kSize);
  return true;
}

bool QNRequestBase::CheckReplySignature(const std::uint8_t* frame, unsigned size, std::uint64_t frameSize) {
  const std::vector<std::uint8_t> expected = SignAsServer();
  // An empty expectation means no token is configured, and then no reply passes. The size test
  // keeps the comparison inside the buffered bytes.
  if (expected.empty() || size < frameSize + expected.size()) {
    return false;
  }
  // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not tell
  // how many bytes matched.
  return CRYPTO_memcmp(expected.data(), frame + frameSize, expected.size()) == 0;
}
