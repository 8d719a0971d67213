#pragma once
// QNHandlePing: answers the ping request 0xC0 with the signed reply
// {"stat":"ok"}, after checking the request's signature (keyed with the
// client token alone: the ping's salt is empty) and its database version.
// One per connection; the connection is closed after the one exchange.
// Threads: its connection's read thread.

#include <memory>

#include "protocol/qn_handle_json.h"

class QNHandlePing : public QNHandleJSON {
 public:
  class QNHandlePingCreator : public QNHandleAbstractCreator {
   public:
    std::unique_ptr<QNHandleAbstract> new_inst() const override { return std::make_unique<QNHandlePing>(); }
  };

  // A ping has no payload: its signature message is taken at offset 15.
  static constexpr std::uint64_t kSignatureOffset = QNMsgServerBase::kHeaderSize;

  ~QNHandlePing() override;

  bool ValidateRequestSignature(QNMsgServerBase* frame, QNMsgSignature* signature) override;
  std::string SignatureSalt() const override;
  bool ProcessRequest(QNMsgServerBase* frame, unsigned size, unsigned& consumed) override;
  bool ParseMsg(QNMsgServerBase* frame, unsigned size, unsigned& consumed) override;
};
