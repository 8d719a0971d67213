#pragma once
// QNHandleAbstract: base of every client-protocol request handler. The
// dispatcher creates a connection's handler on the first frame of its type
// and wires it to three operations of the connection (send, close, switch
// the database-version prefix); the handler then receives every frame of its
// types on that connection. It adds the database-version check and the
// binary error reply to QNSignable, and the admission step every handler
// runs on a signed request before its own work.
//
// QNConnectionBreak: the guard that closes the connection when a handler has
// finished with a request, unless the handler cancels it.
//
// Threads: a handler and its guard live on their connection's read thread.

#include <functional>
#include <memory>
#include <vector>

#include "protocol/qn_msg_base.h"
#include "protocol/qn_protocol_settings.h"
#include "protocol/qn_signable.h"

class QNHandleAbstract : public QNSignable {
 public:
  class QNHandleAbstractCreator {
   public:
    virtual ~QNHandleAbstractCreator() = default;
    virtual std::unique_ptr<QNHandleAbstract> new_inst() const = 0;
  };

  // How a handler's refusals are logged: every line opens with the
  // handler's name; some handlers end their signature line with a period,
  // and one reports that its version refusal went out.
  struct AdmissionLog {
    const char* handler;
    const char* signature_refused_end = "";
    const char* version_refusal_sent = nullptr;  // INFO line, or none
  };

  using SendFunction = std::function<bool(const void* data, unsigned len)>;
  using CloseFunction = std::function<bool()>;
  using UseVersionPrefixFunction = std::function<bool(bool on)>;

  // Done by the dispatcher before the first frame.
  void Wire(SendFunction send, CloseFunction close, UseVersionPrefixFunction useVersionPrefix);
  // Done by the dispatcher before the first frame: called each time a
  // request's signature verifies, so the connection counts as its owner's.
  void OnSignatureVerified(std::function<void()> verified) { signature_verified_ = std::move(verified); }
  // Done by the dispatcher before the first frame; a handler made without
  // it keeps the defaults.
  void UseSettings(const QNProtocolSettings& settings) { settings_ = settings; }

  // Handles the frame at the start of the buffer: false while it (with its
  // signature) is incomplete, touching nothing; true once handled, with
  // consumed = its bytes (at least 1, at most size).
  virtual bool ProcessRequest(QNMsgServerBase* frame, unsigned size, unsigned& consumed) = 0;
  // Whether the request and its signature are complete; sets consumed.
  virtual bool ParseMsg(QNMsgServerBase* frame, unsigned size, unsigned& consumed) = 0;
  // Appends further types this handler serves on the same connection.
  virtual bool AditionalHandlers(std::vector<int>& types);
  // The request's version text (up to its first NUL) equals the settings'
  // db_version; a prefix without NUL never matches.
  virtual bool ValidateDatabaseVersion(QNMsgServerBase* frame);
  // Sends the 6-byte binary error reply (not signed).
  virtual bool SendError(unsigned char code);

  bool Send(const void* data, unsigned len) const { return send_ && send_(data, len); }
  bool Send(const std::vector<unsigned char>& bytes) const {
    return Send(bytes.data(), static_cast<unsigned>(bytes.size()));
  }
  bool Close() const { return close_ && close_(); }
  bool UseVersionPrefix(bool on) const { return use_version_prefix_ && use_version_prefix_(on); }

 protected:
  const QNProtocolSettings& settings() const { return settings_; }

  // The admission of a signed request: its signature (refused: error 109;
  // verified: reported to the connection), then its database-version prefix
  // (refused: error 107). False when refused: the refusal is logged and its
  // reply sent (or its failure logged), and the handler ends the request.
  [[nodiscard]] bool AdmitSignedRequest(QNMsgServerBase* frame, QNMsgSignature* signature, const AdmissionLog& log);
  // Its two checks alone, for handlers that must read the request between
  // them or do not compare the version.
  [[nodiscard]] bool AdmitSignature(QNMsgServerBase* frame, QNMsgSignature* signature, const AdmissionLog& log);
  [[nodiscard]] bool AdmitDatabaseVersion(QNMsgServerBase* frame, const AdmissionLog& log);

  // The shared completeness test of a signed request whose signature message
  // starts at signatureOffset (64-bit, so no declared length wraps). A
  // signature that does not declare the one valid length is complete as soon
  // as its header is in: it can never verify, so its declared bytes are
  // never waited for (nor buffered).
  static bool ParseSignedRequest(const QNMsgServerBase* frame, unsigned size, std::uint64_t signatureOffset,
                                 unsigned& consumed);
  static QNMsgSignature* SignatureAt(QNMsgServerBase* frame, std::uint64_t offset) {
    return reinterpret_cast<QNMsgSignature*>(reinterpret_cast<std::uint8_t*>(frame) + offset);
  }

 private:
  SendFunction send_;
  CloseFunction close_;
  UseVersionPrefixFunction use_version_prefix_;
  std::function<void()> signature_verified_;
  QNProtocolSettings settings_;
};

class QNConnectionBreak {
 public:
  explicit QNConnectionBreak(QNHandleAbstract& handler) : handler_(handler) {}
  QNConnectionBreak(const QNConnectionBreak&) = delete;
  QNConnectionBreak& operator=(const QNConnectionBreak&) = delete;
  ~QNConnectionBreak() {
    if (armed_) {
      handler_.Close();
    }
  }
  void Cancel() { armed_ = false; }

 private:
  QNHandleAbstract& handler_;
  bool armed_ = true;
};
