#pragma once
// QNHandleTN2TNTransfer: the server-to-server transfer request 0xDC. A client
// of the account asks this server to copy one file of another server of the
// account into this server's download folder. The signed JSON request names
// the source server ("uuid"), the file there ("sourceId"), the name of the
// copy ("filename") and the source's library version ("dbVersion"); the
// handler hands them to the download manager and answers with the signed
// 0xDD {"stat":"ok"} when the copy was started, {"stat":"fail"} when it was
// not (no manager registered, or the manager is stopping). The copy runs in
// the background; the client learns nothing more about it. A request whose
// signature is wrong gets error 109, one it cannot read error 200. The
// request's database-version prefix only enters the signature: it names the
// client's idea of this server's library, which the copy does not read.
//
// Threads: the connection's read thread only; download() only starts the
// operation's thread, so the reply goes out at once.

#include <cstdint>
#include <memory>
#include <string>

#include "protocol/qn_handle_json.h"

class QNHandleTN2TNTransfer : public QNHandleJSON {
 public:
  class QNHandleTN2TNTransferCreator : public QNHandleAbstractCreator {
   public:
    std::unique_ptr<QNHandleAbstract> new_inst() const override { return std::make_unique<QNHandleTN2TNTransfer>(); }
  };

  QNHandleTN2TNTransfer();
  ~QNHandleTN2TNTransfer() override;

  bool ValidateRequestSignature(QNMsgServerBase* frame, QNMsgSignature* signature) override;
  bool ProcessRequest(QNMsgServerBase* frame, unsigned size, unsigned& consumed) override;
  bool ParseMsg(QNMsgServerBase* frame, unsigned size, unsigned& consumed) override;

  // Starts the copy; the reply's JSON text.
  std::string InterpretReques();

 private:
  // Reads the four keys; false, after its ERROR line and error 200, when the
  // payload is not JSON or a key is absent or of another type.
  bool ReadRequest(QNMsgServerBase* frame);
  void SendReply(const std::string& json);

  QNMsgSignature* signature_ = nullptr;
  std::string source_uuid_;
  std::uint64_t source_id_ = 0;
  std::string file_name_;
  std::string source_db_version_;
};
