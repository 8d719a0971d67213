#pragma once
// QNRequestBase: the client side of the client protocol, for talking to
// another server of the account (or to this server's own external endpoint)
// as a client would. One object carries one request: Start opens a TLS
// connection (QNSSLClient wrapped in a QNTCPRequestConnection), the subclass
// sends one signed request frame, reply frames are handled on the
// connection's read thread, and the end of the exchange is reported once
// through the request-finished callback. Started once, then discarded.
//
// Every wait for the peer is bounded by the transport's io_timeout: the
// connect, the handshake, and each reply frame, counted from the connect or
// from the frame before, so a peer that sends a byte now and then cannot
// hold the request.
//
// Every signature base this side builds or checks names the peer's uuid (the
// peer signs with its own). Requests are signed as a server of this system
// (client type 1); a request is never signed while that type's token is not
// configured, because the key would then be the salt alone.
//
// Threads: Start runs on the caller's thread and blocks for the connect, the
// handshake and the two sends. Reply handling, on_connection_close and the
// request-finished callback run on the connection's read thread, possibly
// before Start has returned. Stop may be called from any thread; from
// another thread than the read thread it waits for the read thread, so its
// caller must not hold a lock that the finished callback takes. The running
// and success flags may be read from any thread.
//
// Destruction: a subclass calls Stop() first in its destructor, so that the
// read thread has ended before the subclass's part goes (the base's
// destructor stops too). An owner may drop the request from inside its
// finished callback.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/qn_mutex.h"
#include "net/qn_transport_settings.h"
#include "protocol/qn_signable.h"

class QNSSLSocket;
class QNTCPConnection;
class QNTCPRequestConnection;

class QNRequestBase : public QNSignable {
 public:
  using FinishedCallback = std::function<void()>;

  enum StartResult : int { kStarted = 0, kInvalidEndpoint = 1, kNoConnection = 2, kSendFailed = 3 };

  // settings: the TLS client's bounds (connect, handshake, every wait for data).
  QNRequestBase(const std::string& host, int port, const std::string& remoteUuid,
                const QNTransportSettings& settings = {});
  ~QNRequestBase() override;

  // One of StartResult. A result other than kStarted and kSendFailed never
  // calls the request-finished callback.
  [[nodiscard]] virtual int Start();
  // Closes the connection when there is one; waits for its read thread.
  virtual void Stop();

  // Called once, on the read thread, when the connection has ended. Set it
  // before Start.
  void set_request_finished_callback(FinishedCallback callback);
  void set_use_db_version(bool on);
  void set_running(bool on) { running_ = on; }
  void set_success(bool on) { success_ = on; }
  bool running() const { return running_; }
  // Meaningful once the request-finished callback has been called.
  bool success() const { return success_; }

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  const std::string& remote_uuid() const { return remote_uuid_; }

  // The peer's uuid: every base this side builds or checks names it.
  std::string tolvane_uuid() const override;

  // The frame handler of the connection: replies come without the prefix
  // (type at offset 0, big-endian length at 1).
  bool HandleReadData(QNMsgServerBase* frame, unsigned size, unsigned& consumed);
  void on_connection_close(std::shared_ptr<QNTCPConnection> connection);

 protected:
  // Builds, signs and sends the request; called by Start once connected.
  virtual bool ExecuteRequest() = 0;
  // Whether a complete reply frame (with its signature, when signed) is
  // buffered; sets consumed.
  virtual bool ParseMessage(QNMsgServerBase* frame, unsigned size, unsigned& consumed) = 0;
  // ParseMessage, then the handling of the complete frame; false while incomplete.
  virtual bool ProcessMessage(QNMsgServerBase* frame, unsigned size, unsigned& consumed) = 0;
  // A received binary error reply 0xFF: logged, success cleared, connection closed.
  virtual void HandleErrorResponse(const std::uint8_t* frame);
  virtual bool SendError(std::uint8_t code);
  // On the read thread once the connection has ended, before the finished
  // callback: what the request must release then.
  virtual void ConnectionEnded() {}

  // The frame in its prefixed form: the first ten bytes of dbVersion
  // (NUL-padded), the type, the big-endian payload length, the payload.
  static std::vector<std::uint8_t> BuildRequestFrame(const std::string& dbVersion, std::uint8_t type,
                                                     const std::vector<std::uint8_t>& payload);
  // The signature message of the current base as a server of this system;
  // empty when that client type has no token (the request must not go out).
  std::vector<std::uint8_t> SignAsServer();
  bool Send(const void* bytes, unsigned length);
  void Close();

  // The complete-frame test common to every reply: 0xFF needs 6 bytes; a
  // type not in ownTypes is complete with every buffered byte (the caller
  // logs it and closes). kOwn: one of the request's own types, to be parsed
  // by the subclass.
  enum class ReplyKind { kIncomplete, kError, kUnknown, kOwn };
  static ReplyKind ClassifyReply(const std::uint8_t* frame, unsigned size, const std::vector<std::uint8_t>& ownTypes,
                                 unsigned& consumed);
  // For a signed reply whose frame of frameSize bytes starts the buffer:
  // whether its signature message is buffered too (consumed = both). A
  // signature message that declares another size than the 27 bytes of a
  // signature makes the reply complete with every buffered byte, so that
  // the peer cannot make the buffer grow without end; CheckReplySignature
  // then fails it.
  static bool SignedReplyComplete(const std::uint8_t* frame, unsigned size, std::uint64_t frameSize,
                                  unsigned& consumed);
  // Compares the expected signature message for the current base with the
  // one behind the frame (size bytes are buffered from the frame on).
  bool CheckReplySignature(const std::uint8_t* frame, unsigned size, std::uint64_t frameSize);

 private:
  [[nodiscard]] bool SetupConnection();
  // The latest moment the next reply frame may be complete: io_timeout from
  // now. Before the read thread starts, or on it.
  void ArmReplyDeadline(QNSSLSocket& socket) const;

  std::shared_ptr<QNTCPRequestConnection> Connection() const;

  FinishedCallback request_finished_;
  const std::string host_;
  const int port_;
  const std::string remote_uuid_;
  const QNTransportSettings settings_;
  std::atomic<bool> use_db_version_{true};
  // Set by Start; read by Stop, the sends and the closes on other threads.
  mutable QNMutex connection_mutex_;
  std::shared_ptr<QNTCPRequestConnection> connection_ GUARDED_BY(connection_mutex_);
  // Set when this side closes: frames still buffered are dropped unhandled.
  std::atomic<bool> closed_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> success_{false};
};
