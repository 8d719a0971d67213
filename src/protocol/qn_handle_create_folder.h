#pragma once
// QNHandleCreateFolder: the folder request 0xD4, a signed JSON object. With
// "name" and "parentId" alone it creates a folder of that name inside a
// library folder; with a "resourceId" as well it renames that library folder
// and moves it under the parent in one rename. The answer is the signed
// {"stat":"ok"} (0xD5), a signed JSON error (101 "Resource not found", 102
// "Parent not found", 106 "Error renaming folder", 112 "Destination file
// already exists") or a 6-byte error for a request it cannot read (200),
// whose signature is wrong (109) or whose shared key is refused (104). The
// request's database-version prefix is not compared. Only the disk changes:
// the folder watcher brings the change into the library.
//
// Threads: the connection's read thread only; each folder lookup holds the
// library lock shared for its one query.
//
// Guarantees: parent and moved folder are folder rows of the library (not
// files, not virtual libraries) and the name one component, so nothing is
// created or moved outside a library folder; "." and ".." name folders that
// exist and are answered 112. A created folder gets mode 0777 (a NAS share),
// set through its own descriptor, so a link swapped in after the folder was
// made opens up nothing else; a renamed or moved folder keeps its mode. The
// rename works on the folders' descriptors and follows no link. Nothing
// already there is replaced.

#include <cstdint>
#include <memory>
#include <string>

#include "protocol/qn_handle_json.h"

class QNHandleCreateFolder : public QNHandleJSON {
 public:
  class QNHandleCreateFolderCreator : public QNHandleAbstractCreator {
   public:
    std::unique_ptr<QNHandleAbstract> new_inst() const override { return std::make_unique<QNHandleCreateFolder>(); }
  };

  QNHandleCreateFolder();
  ~QNHandleCreateFolder() override;

  bool ValidateRequestSignature(QNMsgServerBase* frame, QNMsgSignature* signature) override;
  // The request's shared key when it carries one, else the account's salt.
  std::string SignatureSalt() const override;
  bool ProcessRequest(QNMsgServerBase* frame, unsigned size, unsigned& consumed) override;
  bool ParseMsg(QNMsgServerBase* frame, unsigned size, unsigned& consumed) override;

  // The path of the library folder with that resource id; empty when there
  // is no such row or it is not a folder (type "d"). The upload takes its
  // destination folder from here too.
  static std::string GetFolderPath(std::uint64_t id);

 private:
  // Reads the request's fields; false when it was refused (reply sent).
  bool ReadRequest(QNMsgServerBase* frame);
  bool KeyAccepted();
  // Makes the change; the reply text, empty with error set once an error
  // reply went out.
  std::string CreateFolder(bool& error);
  std::string CreateNew(bool& error);
  std::string RenameOrMove(bool& error);
  void SendReply(const std::string& text);

  QNMsgSignature* signature_ = nullptr;
  std::string name_;
  std::string secret_key_;
  std::uint64_t resource_id_ = 0;
  std::uint64_t parent_id_ = 0;
};
