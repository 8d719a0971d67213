#pragma once
// QNRequestPing: does this host and port reach the server with this uuid,
// and does that server accept this database version? Sends the signed ping
// request 0xC0 and checks the signature of the reply (keyed with the server
// token alone: a ping's salt is empty). The success flag is the answer; it
// is settled before the request-finished callback runs, and stays false
// whenever Start did not return kStarted.
// Threads as in QNRequestBase.

#include <string>

#include "protocol/qn_request_base.h"

class QNRequestPing : public QNRequestBase {
 public:
  using QNRequestBase::QNRequestBase;
  ~QNRequestPing() override;

  // The database version the peer is expected to have; required.
  void set_client_db_version(const std::string& version) { client_db_version_ = version; }

  bool ValidateRequestSignature(QNMsgServerBase* frame, QNMsgSignature* signature) override;
  std::string SignatureSalt() const override;

 protected:
  bool ExecuteRequest() override;
  bool ParseMessage(QNMsgServerBase* frame, unsigned size, unsigned& consumed) override;
  bool ProcessMessage(QNMsgServerBase* frame, unsigned size, unsigned& consumed) override;

 private:
  void HandlePingReply(const std::uint8_t* frame, unsigned size);

  std::string client_db_version_;
};
