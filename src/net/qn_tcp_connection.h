#pragma once
// QNTCPConnection: one message connection of the client protocol over a
// QNSSLSocket. It owns the socket and the receive buffer, cuts the byte
// stream into frames by asking its frame handler (HandleReadData) whether the
// buffered bytes hold a complete frame, drops what the handler consumed,
// grows the buffer once, to what the frame declares (and the signature that
// may follow it), when a frame does not fit, and reports the end of the
// stream once through the on-terminate callback.
//
// Threads: OnDataRead, HandleReadData and everything a frame handler does run
// on the socket's read thread, one call at a time; the buffer, its counters
// and the terminate flag are touched only there. SendData may be called from
// any thread (the socket serialises its TLS calls); CloseConnection from
// another thread waits for the read thread.
//
// Guarantees: a declared frame larger than the frame cap closes the
// connection before anything is allocated for it; a frame handler that
// reports an impossible consumed count closes it too.
//
// The server side of a client (QNTCPClientConnection) also guards against
// peers that have signed nothing yet, with the limits of its socket's
// settings: while frames carry the version prefix (no upload accepted) a
// frame may not exceed max_request_size; the buffer's growth, for requests
// and accepted upload chunks alike, is charged to the process-wide
// request_buffer_budget; every read has a deadline (first request, within a
// frame, silence during an upload), and an accepted upload must keep up a
// minimum rate. Past any of them the connection is closed with one log line.
// Its admission ticket (QNClientAdmission) holds its place among the
// process's client connections and learns when a request's signature
// verified.
//
// Destruction: a derived class must call ShutdownSocket() first in its
// destructor, so the read thread has ended before its own members go.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "net/qn_client_admission.h"
#include "net/qn_transport_settings.h"
#include "net/tcp_ssl_socket.h"
#include "protocol/qn_msg_base.h"

class QNTCPConnection : public std::enable_shared_from_this<QNTCPConnection> {
 public:
  using TerminateCallback = std::function<void(std::shared_ptr<QNTCPConnection>)>;

  static constexpr unsigned kInitialBufferSize = 2112;
  static constexpr unsigned kPrefixedHeaderSize = 15;
  static constexpr unsigned kPlainHeaderSize = 5;
  // The buffer's capacity is an unsigned that doubles: a cap beyond 1 GiB is
  // lowered to it.
  static constexpr std::uint64_t kMaxFrameSizeLimit = 1ull << 30;
  using Clock = std::chrono::steady_clock;

  // Arms the socket's first read into the whole buffer; does not start the
  // read thread (the owner does, or QNSSLClient::Connect).
  explicit QNTCPConnection(std::shared_ptr<QNSSLSocket> socket, std::uint64_t maxFrameSize = kQNDefaultMaxFrameSize);
  QNTCPConnection(const QNTCPConnection&) = delete;
  QNTCPConnection& operator=(const QNTCPConnection&) = delete;
  virtual ~QNTCPConnection();

  // True when the socket wrote more than 0 bytes.
  virtual bool SendData(const void* data, unsigned len);
  // Switches the database-version prefix of incoming frames; at once, also
  // for frames already buffered. Always true.
  virtual bool UseDbVersion(bool on);
  // Closes the socket. On the read thread the end of the stream is reported
  // when the current data callback returns. Always true.
  virtual bool CloseConnection();
  // false: the frame at the start of the buffer is incomplete. true: handled,
  // consumed = the bytes to drop (1..size).
  virtual bool HandleReadData(QNMsgServerBase* frame, unsigned size, unsigned& consumed) = 0;

  // The socket's data callback.
  void OnDataRead(QNSSLSocket* socket, void* data, unsigned len);
  void set_on_terminate_callback(TerminateCallback callback);
  // Set by the owner before the read thread starts; given back when the
  // connection goes. The ledger may interrupt the socket until the peer has
  // signed.
  void set_admission(std::shared_ptr<QNClientAdmission::Ticket> ticket);
  // A request's signature verified (on the read thread, from its handler).
  void MarkSigned();

  bool use_db_version() const { return use_db_version_; }
  unsigned buffer_capacity() const { return capacity_; }
  const std::shared_ptr<QNSSLSocket>& socket() const { return socket_; }
  // True once a frame was handled: the peer got past its first request.
  bool handled_a_frame() const { return handled_a_frame_; }

  // Bytes charged to the request buffer budget by all connections now.
  static std::uint64_t BufferedRequestBytes();

 protected:
  // Closes the socket and waits for its read thread (unless called on it).
  void ShutdownSocket();
  // Applies the client-port limits of the socket's settings; called by the
  // server side of a client before its read thread starts.
  void GuardClientInput();

 private:
  // Which deadline the armed read has.
  enum class Wait { kNone, kFirstRequest, kNextRequest, kFrame, kUpload, kUploadRate };

  unsigned MinimumHeader() const { return use_db_version_ ? kPrefixedHeaderSize : kPlainHeaderSize; }
  // The size (header and payload) the frame at the start of the buffer declares.
  std::uint64_t DeclaredFrameSize() const;
  // The largest frame the connection takes in its present state.
  std::uint64_t FrameLimit() const;
  void ArmRead();
  void ArmDeadline();
  // One allocation of exactly size bytes, not zero-filled; false (logged)
  // when the budget or the memory does not allow it.
  [[nodiscard]] bool GrowTo(std::uint64_t size);
  void ReportTimeOut() const;
  void CloseForFault();
  // Upload bytes the current rate window must bring.
  std::uint64_t WindowQuota() const;
  // Counts upload bytes; false (logged) when a window ended short of them.
  [[nodiscard]] bool KeepsUploadRate(unsigned len);
  void ReportSlowUpload(Clock::duration window) const;

  std::shared_ptr<QNSSLSocket> socket_;
  const std::uint64_t max_frame_size_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  unsigned capacity_ = kInitialBufferSize;
  unsigned used_ = 0;
  std::atomic<bool> use_db_version_{true};
  bool terminated_ = false;
  TerminateCallback on_terminate_;

  // The client-port limits (read thread only, like the buffer).
  bool guard_client_input_ = false;
  std::atomic<bool> handled_a_frame_{false};
  Clock::time_point accepted_at_{};
  Clock::time_point frame_started_{};
  Wait wait_ = Wait::kNone;
  Clock::duration wait_length_{};
  std::uint64_t charged_ = 0;  // of the request buffer budget
  // The rate window of an accepted upload: when it began, bytes since.
  Clock::time_point window_started_{};
  std::uint64_t window_bytes_ = 0;

  std::shared_ptr<QNClientAdmission::Ticket> admission_;
};
