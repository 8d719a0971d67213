#pragma once
// QNHandleGetFile: the get-file request 0xC3. A client (or another server of
// the account) downloads one library file by resource id from a byte offset
// of its choice: the handler answers with the signed details reply 0xC4 (id
// and size) and then the file in unsigned chunk frames 0xC5 of at most
// 131072 bytes. A request with a 32-byte shared key is checked with the
// shared-key cache (or the cloud), signed with the key as salt, and its
// completed download is written to the shared log with the recipient.
//
// Threads: the connection's read thread, blocked for the whole download.
// Between two chunks the resource is looked up again (the library lock is
// taken shared for that one query), so a rename or deletion the folder
// watcher records ends the download with 106; the daemon's status is read
// before every chunk, and a daemon that is absent counts as not online.
//
// Guarantees: a chunk carries only bytes read from the file; a file that
// yields fewer bytes than its size promised ends the download with 106 after
// the bytes it did yield. The file is opened close-on-exec.

#include <cstdint>
#include <memory>
#include <string>

#include "protocol/qn_handle_abstract.h"

class QNTimer;

class QNHandleGetFile : public QNHandleAbstract {
 public:
  class QNHandleGetFileCreator : public QNHandleAbstractCreator {
   public:
    std::unique_ptr<QNHandleAbstract> new_inst() const override { return std::make_unique<QNHandleGetFile>(); }
  };

  static constexpr std::uint32_t kChunkSize = 131072;

  // Whether the daemon serves downloads now. The default asks the registered
  // daemon object; tests that run no daemon put their own in before any
  // connection exists.
  using DaemonOnlineFunction = bool (*)();
  static void set_daemon_online_function(DaemonOnlineFunction function);
  static bool DaemonOnline();

  QNHandleGetFile();
  ~QNHandleGetFile() override;

  bool ValidateRequestSignature(QNMsgServerBase* frame, QNMsgSignature* signature) override;
  // The 32 key bytes when the request carries a key, else the account's salt.
  std::string SignatureSalt() const override;
  bool ProcessRequest(QNMsgServerBase* frame, unsigned size, unsigned& consumed) override;
  bool ParseMsg(QNMsgServerBase* frame, unsigned size, unsigned& consumed) override;

 private:
  // One download after the request's checks.
  struct Download;
  enum class Ending { kComplete, kAborted };

  // Steps 4 to 8 of the request: path, existence, key, kind and size. False
  // when the request ended there (its error reply sent).
  bool Examine(const QNMsgServerBase* frame, Download& download, QNTimer& timer);
  bool SendDetails(const Download& download);
  Ending SendChunks(Download& download, QNTimer& timer);
  // Reads up to n bytes at the file's position; the count read, or -1.
  static long long ReadFully(int fd, std::uint8_t* into, std::uint32_t n);
  void AbortAfter(const char* reason, std::uint8_t code, QNTimer& timer);
  void FileSystemFailure(const std::string& errorText);
  void AbortPause() const;

  const std::uint8_t* secret_key_ = nullptr;
  QNMsgSignature* signature_ = nullptr;
};
