#pragma once
// QNHandleSetFile: the upload. A request (0xC6 from the owner's clients,
// 0xD3 with a 32-byte shared key) names a library folder, a file name and a
// size; the handler answers with the signed accepted reply 0xC7 carrying the
// bytes it already has of that file (an earlier upload that broke off left
// them in the temporary file "." + name), switches the connection's
// database-version prefix off and takes the chunks 0xC8 until the client
// completes (0xC9, answered by the signed 0xCA with the stored name) or
// cancels (0xCB). The stored file gets the name asked for, or the first free
// numbered form of it ("x (1).bin"); it reaches the library through the
// folder watcher like any other new file.
//
// Threads: the connection's read thread only. The folder lookup takes the
// library lock shared for its one query; a shared-key check may wait for the
// cloud.
//
// Guarantees: the destination is a folder row of the library (never a
// virtual library, never a file), and the name one plain component, so
// nothing is written outside a library folder. Every step on a name in the
// folder goes through the folder's descriptor and follows no link; only a
// regular file with one name is written, whatever a local user plants at
// the temporary name. Nothing past the announced size is written: a chunk
// that would carry the file past it ends the upload with 106. A failed
// write ends the upload with 106 and leaves the temporary file holding
// exactly the bytes written. The move into place never replaces a file,
// and a numbered name fits the file system's limit; a move that fails
// answers 106 and keeps the whole temporary file for a new request. Two
// uploads of one name never write the same temporary file. Stored files get
// mode 0666. One connection carries at most one upload; once the handler
// has closed its connection, frames still buffered behind are dropped.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/qn_folder.h"
#include "protocol/qn_handle_abstract.h"
#include "protocol/qn_upload_file.h"

class QNHandleSetFile : public QNHandleAbstract {
 public:
  class QNHandleSetFileCreator : public QNHandleAbstractCreator {
   public:
    std::unique_ptr<QNHandleAbstract> new_inst() const override { return std::make_unique<QNHandleSetFile>(); }
  };

  QNHandleSetFile();
  ~QNHandleSetFile() override;

  bool ValidateRequestSignature(QNMsgServerBase* frame, QNMsgSignature* signature) override;
  // The shared key of a 0xD3 upload, else the account's salt.
  std::string SignatureSalt() const override;
  bool ProcessRequest(QNMsgServerBase* frame, unsigned size, unsigned& consumed) override;
  bool ParseMsg(QNMsgServerBase* frame, unsigned size, unsigned& consumed) override;
  // Chunks, cancel and complete come to this same handler.
  bool AditionalHandlers(std::vector<int>& types) override;

  // The name unchanged when nothing is there in the folder, else its first
  // free numbered form "stem (n)ext" (QNPlainName::Numbered), which fits the
  // file system's limit on names.
  static std::string getDestinationPath(const QNFolder& folder, const std::string& name);

 private:
  // The request's fields, read once its frame is known to hold them.
  struct Request;

  void HandleFileRequest(QNMsgServerBase* frame);
  void HandleChunk(QNMsgServerBase* frame);
  void HandleComplete();
  void HandleCancel();
  // A request on a connection whose upload is under way.
  void RefuseSecondRequest();
  // False, after the refusal line and error 255, when no upload is under
  // way: a follow-up frame without an accepted request.
  bool UploadUnderWay(const char* refusal);

  bool ParseRequest(QNMsgServerBase* frame, unsigned size, unsigned& consumed);
  bool ReadRequest(const QNMsgServerBase* frame, Request& request);
  // The request's own work up to the accepted reply; false when it ended
  // with an error reply.
  bool Accept(const Request& request);
  // The folder at path, made when missing and opened, once its file system
  // has room for the file; not valid once an error reply went out.
  QNFolder PrepareFolder(const std::string& path, std::uint64_t fileSize);
  bool OpenTemporary(QNFolder folder, const Request& request);
  // Something other than a plain file stands at the temporary name.
  void RefuseNotPlain();
  bool SendAccepted();
  // Moves the completed file to its final name; false when it could not.
  bool MoveIntoPlace();
  QNUploadFile::MoveResult CopyIntoPlace(const std::string& destination);
  void SendCompleted();
  void EndUpload();

  // Where the signature message of the current request or 0xC9 begins.
  QNMsgSignature* signature_ = nullptr;
  // The type ParseMsg found (offset 10 while idle, 0 while receiving).
  std::uint8_t type_ = 0;
  // A request too short for its fixed fields: refused once complete.
  bool truncated_ = false;
  bool in_progress_ = false;
  // Set when the connection was closed by this handler.
  bool ended_ = false;
  // Of the latest request's signature; 2 sends 0xC9 without a signature.
  std::uint8_t client_type_ = 2;
  std::uint64_t received_ = 0;
  std::uint64_t expected_ = 0;
  std::uint64_t offset_ = 0;
  std::string file_name_;
  std::string temporary_name_;
  std::string temporary_path_;
  std::string destination_path_;
  QNUploadFile file_;
  std::string shared_key_;
  std::string recipient_;
  bool keyed_ = false;
};
