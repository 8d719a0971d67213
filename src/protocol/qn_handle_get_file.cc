/*
 * Streams one file to the client in bounded chunks while watching for changes. ProcessRequest has
 * the frame parsed and its signature admitted, lets Examine fill a Download, announces the size
 * with SendDetails, opens the file at the offset and hands over to SendChunks. The size taken in
 * Examine is the promise that everything later is measured against: it sets the number of chunks
 * and decides when a read came up short. Changes noticed during the transfer go through
 * AbortAfter, which logs the reason, sends the error and pauses.
 */
#include "protocol/qn_handle_get_file.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <thread>

#include "common/qn_constants.h"
#include "common/qn_errno_text.h"
#include "common/qn_log_text.h"
#include "common/qn_logger.h"
#include "common/qn_path_utils.h"
#include "common/qn_service_registry.h"
#include "common/qn_timer.h"
#include "common/qn_unique_fd.h"
#include "daemon/qn_daemon.h"
#include "library/qn_db_utils.h"
#include "protocol/qn_details_reply.h"
#include "protocol/qn_msg_get_file.h"
#include "protocol/qn_request_frame.h"
#include "protocol/qn_shared_key_check.h"

struct QNHandleGetFile::Download {
  std::string path;
  std::uint64_t resource_id = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::string recipient;
  QNUniqueFd file;
};

namespace {

constexpr QNHandleAbstract::AdmissionLog kAdmission{.handler = "QNHandleGetFile"};

bool RegisteredDaemonOnline() {
  // Checked cast: until the daemon object exists, a stand-in may stand under
  // its name (and an absent daemon is not online).
  auto daemon = std::dynamic_pointer_cast<QNDaemon>(QNServiceRegistry::RetriveService<QNService>(kQNDaemonServiceName));
  return daemon && daemon->status() == QNDaemonStatus::ONLINE;
}

// Never holds null: the setter puts the default in its place, so DaemonOnline can call what it
// loads without a test. It is atomic because connection threads read it.
std::atomic<QNHandleGetFile::DaemonOnlineFunction> daemon_online_function{&RegisteredDaemonOnline};

}  // namespace

void QNHandleGetFile::set_daemon_online_function(DaemonOnlineFunction function) {
  daemon_online_function = function != nullptr ? function : &RegisteredDaemonOnline;
}

bool QNHandleGetFile::DaemonOnline() { return daemon_online_function.load()(); }

QNHandleGetFile::QNHandleGetFile() = default;
QNHandleGetFile::~QNHandleGetFile() = default;

std::string QNHandleGetFile::SignatureSalt() const {
  if (secret_key_ == nullptr) {
    return QNHandleAbstract::SignatureSalt();
  }
  return std::string(reinterpret_cast<const char*>(secret_key_), QNMsgGetFileRequest::kKeySize);
}

bool QNHandleGetFile::ParseMsg(QNMsgServerBase* frame, unsigned size, unsigned& consumed) {
  return QNRequestFrame::ParseKeyed(frame, size, QNMsgGetFileRequest::kPayloadWithoutKey, consumed, secret_key_,
                                    signature_);
}

// The order id, offset, key is part of what is signed. The casts keep the bits, so an offset of
// 2^64 - 1 goes in as -1.
bool QNHandleGetFile::ValidateRequestSignature(QNMsgServerBase* frame, QNMsgSignature* signature) {
  const auto* request = reinterpret_cast<const QNMsgGetFileRequest*>(frame);
  InitSignatureBase(signature->client_type, kQNMsgGetFile, frame->length(), frame->DbVersionForSignature());
  AddSignatureBaseParameter(static_cast<std::int64_t>(request->resource_id()));
  AddSignatureBaseParameter(static_cast<std::int64_t>(request->offset()));
  if (secret_key_ != nullptr) {
    AddSignatureBaseParameter(request->SecretKey());
  }
  return MatchesReceivedSignature(signature);
}

void QNHandleGetFile::AbortPause() const { std::this_thread::sleep_for(settings().get_file_abort_pause); }

void QNHandleGetFile::FileSystemFailure(const std::string& errorText) {
  QN_LOG_ERROR("Exception when trying to open file. " << QNLogText(errorText));
  SendError(kQNErrorFileSystem);
  AbortPause();
}

// Checks run from existence over key to kind and size, and the first one that fails decides the
// error the client sees. On true, path, id, offset and size are set; file is still unopened, and
// recipient stays empty when the request has no key.
bool QNHandleGetFile::Examine(const QNMsgServerBase* frame, Download& download, QNTimer& timer) {
  namespace fs = std::filesystem;
  const auto* request = reinterpret_cast<const QNMsgGetFileRequest*>(frame);
  download.resource_id = request->resource_id();
  download.offset = request->offset();
  download.path = GetFileFromId(download.resource_id);
  QN_LOG_INFO("File path = [" << QNLogText(download.path) << "]");

  std::error_code error;
  const fs::file_status status =
      download.path.empty() ? fs::file_status(fs::file_type::not_found) : fs::status(download.path, error);
  // fs::status can set error for a path that is simply missing, so the type is tested as well;
  // that case belongs to the next branch. An empty path never reaches fs::status and counts as not
  // found.
  if (error && status.type() != fs::file_type::not_found) {
    // A path that cannot be examined (permission, loop) is a file-system
    // failure, not a missing resource.
    FileSystemFailure(error.message());
    return false;
  }
  if (!fs::exists(status)) {
    QN_LOG_ERROR("The resource \"" << QNLogText(download.path) << " doesn't exist.");
    SendError(kQNErrorResourceNotFound);
    return false;
  }
  if (secret_key_ != nullptr &&
      !QNSharedKeyCheck::Accepted(request->SecretKey(), download.resource_id, download.recipient)) {
    QN_LOG_ERROR("GetFileHandle: shared file passphrase validation failed");
    SendError(kQNErrorSharedKeyRejected);
    return false;
  }

  // Restarted here so that the durations logged later leave out the lookup and the key check.
  timer.reset();
  const bool directory = fs::is_directory(download.path, error);
  if (error) {
    FileSystemFailure(error.message());
    return false;
  }
  if (directory) {
    QN_LOG_ERROR("The resource \"" << QNLogText(download.path) << " is directory.");
    SendError(kQNErrorResourceNotFound);
    return false;
  }
  download.size = fs::file_size(download.path, error);
  if (error) {
    FileSystemFailure(error.message());
    return false;
  }
  // An offset equal to the size is allowed: with 1000 bytes, 1000 passes and 1001 is refused. This
  // also keeps the subtraction in SendChunks from wrapping below zero.
  if (download.offset > download.size) {
    QN_LOG_ERROR("Offset exceeds file size (" << download.offset << " > " << download.size << ").");
    SendError(kQNErrorInvalidRequest);
    return false;
  }
  return true;
}

bool QNHandleGetFile::SendDetails(const Download& download) {
  // The request's eight id bytes, unchanged (decoding and encoding them
  // again gives the same bytes).
  std::uint8_t id[8];
  QNWriteBE64(download.resource_id, id);
  // The whole file size is sent, not what is left from the offset: a request for byte 400 of 1000
  // is still told 1000.
  const QNMsgFileDetailsResponse details(id, download.size);
  return QNDetailsReply::Send(*this, kQNMsgFileDetailsResponse, &details, details.MsgSize(),
                              static_cast<std::int64_t>(download.resource_id),
                              static_cast<std::int64_t>(download.size));
}

// read may deliver less than asked, so the loop goes on until n bytes are in or the file ends. An
// interrupted call is repeated. An error gives -1 even if earlier rounds brought bytes.
long long QNHandleGetFile::ReadFully(int fd, std::uint8_t* into, std::uint32_t n) {
  std::uint32_t done = 0;
  while (done < n) {
    const ssize_t got = ::read(fd, into + done, n - done);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      QN_LOG_ERROR("Cannot read file: " << ErrnoText(errno));
      return -1;
    }
    if (got == 0) {
      break;
    }
    done += static_cast<std::uint32_t>(got);
  }
  return done;
}

// The duration is logged before the pause, which would otherwise be counted in.
void QNHandleGetFile::AbortAfter(const char* reason, std::uint8_t code, QNTimer& timer) {
  QN_LOG_INFO(reason);
  QN_LOG_INFO("Partial sending file took " << timer.get_duration());
  SendError(code);
  AbortPause();
}

QNHandleGetFile::Ending QNHandleGetFile::SendChunks(Download& download, QNTimer& timer) {
  std::uint64_t remaining = download.size - download.offset;
  // An empty file, or an offset at its end, still gets one chunk frame with no data after the
  // details.
  if (remaining == 0) {
    const QNMsgFileChunkResponse empty = QNMsgFileChunkResponse::NewInst(0);
    if (!Send(empty.bytes(), static_cast<unsigned>(empty.size()))) {
      QN_LOG_ERROR("Unable to send chunk data.");
    }
    return Ending::kComplete;
  }
  std::optional<QNMsgFileChunkResponse> chunk;
  while (remaining != 0) {
    if (!DaemonOnline()) {
      AbortAfter("Daemon is shutting down, aborting download... ", kQNErrorOther, timer);
      return Ending::kAborted;
    }
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(remaining, kChunkSize));
    if (!chunk) {
      // Made once at the first and largest n and then reused, since later chunks can only be as
      // large or smaller. 300000 bytes go out as 131072, 131072 and 37856.
      chunk = QNMsgFileChunkResponse::NewInst(n);
    }
    const long long got = ReadFully(download.file.get(), chunk->Data(), n);
    if (got > 0) {
      chunk->SetLength(static_cast<std::uint32_t>(got));
      if (!Send(chunk->bytes(), static_cast<unsigned>(chunk->size()))) {
        QN_LOG_ERROR("Unable to send chunk data.");
        return Ending::kComplete;
      }
    }
    // Bytes that were read before the file ran short have gone out above. The comparison is made
    // in long long, so the -1 of a failed read differs from every n.
    if (got != n) {
      // The file shrank (or failed) after its size was taken: the client
      // cannot get the bytes it was promised.
      AbortAfter("Selected file has been changed, aborting download... ", kQNErrorFileSystem, timer);
      return Ending::kAborted;
    }
    remaining -= n;
    // The open descriptor would go on delivering the old file after a rename or deletion, so the
    // id is looked up again. This also happens after the last chunk, so a change during that one
    // still aborts.
    const std::string path = GetFileFromId(download.resource_id);
    if (path.empty()) {
      AbortAfter("Selected file has been deleted, aborting download... ", kQNErrorFileSystem, timer);
      return Ending::kAborted;
    }
    if (path != download.path) {
      AbortAfter("Selected file has been renamed/moved, aborting download... ", kQNErrorFileSystem, timer);
      return Ending::kAborted;
    }
  }
  return Ending::kComplete;
}

bool QNHandleGetFile::ProcessRequest(QNMsgServerBase* frame, unsigned size, unsigned& consumed) {
  if (!ParseMsg(frame, size, consumed)) {
    return false;
  }
  QNConnectionBreak connectionBreak(*this);
  if (!AdmitSignedRequest(frame, signature_, kAdmission)) {
    return true;
  }

  Download download;
  QNTimer timer;
  // The details go out before the file is opened, so a client may receive them and then a
  // file-system error.
  if (!Examine(frame, download, timer) || !SendDetails(download)) {
    return true;
  }
  download.file.reset(::open(download.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (download.file.get() < 0 ||
      ::lseek(download.file.get(), static_cast<off_t>(download.offset), SEEK_SET) == static_cast<off_t>(-1)) {
    QN_LOG_ERROR("Cannot open file for read \"" << QNLogText(download.path) << "\"");
    SendError(kQNErrorFileSystem);
    return true;
  }
  QN_LOG_INFO("Sending file \"" << QNLogText(QuotedPath(download.path)) << "\" of size " << download.size
                                << " from offset " << download.offset);
  if (!DaemonOnline()) {
    QN_LOG_INFO("Daemon is shut down, download is canceled. ");
    return true;
  }
  if (SendChunks(download, timer) == Ending::kAborted) {
    return true;
  }
  download.file.reset();
  // Written only for requests with a key and while a share logger exists; the recipient is the one
  // the key check in Examine filled in.
  if (secret_key_ != nullptr && qnsharelogger) {
    QNWriteLogText(*qnsharelogger, "SHARE_LOG:[" + CurrentTime() + "] " +
                                       "Action: DOWNLOAD, Recipient: " + QNLogText(download.recipient).str() +
                                       ", File: " + QNLogText(download.path).str() + "\n");
  }
  QN_LOG_INFO("Sending file took " << timer.get_duration());
  return true;
}
