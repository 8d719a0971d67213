/*
 * Runs an upload as a small state machine on in_progress_. ProcessRequest has ParseMsg classify
 * and measure a frame, then dispatches on type_. The first request passes through
 * HandleFileRequest, Accept, PrepareFolder and OpenTemporary, which leave file_ open and offset_
 * at the bytes already stored. Chunks are then appended until completion moves the file into place
 * or a cancel removes it. Handlers hold a QNConnectionBreak and cancel it only where the upload
 * goes on, so any early return ends the connection.
 */
#include "protocol/qn_handle_set_file.h"

#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include "common/qn_errno_text.h"
#include "common/qn_folder.h"
#include "common/qn_log_text.h"
#include "common/qn_logger.h"
#include "common/qn_method_scope_logger.h"
#include "protocol/qn_details_reply.h"
#include "protocol/qn_handle_create_folder.h"
#include "protocol/qn_msg_set_file.h"
#include "protocol/qn_plain_name.h"
#include "protocol/qn_request_frame.h"
#include "protocol/qn_shared_key_check.h"

namespace {

// Both routes into place ask for this mode: SetMode on the temporary file before a move, and
// CopyTo when the move has to become a copy.
constexpr mode_t kStoredFileMode = 0666;
// Numbered names tried at completion when names keep appearing meanwhile.
constexpr int kMaxNameAttempts = 100;

constexpr QNHandleAbstract::AdmissionLog kAdmission{.handler = "QNHandleSetFile"};

// The temporary file is the name with a dot before it: a name of NAME_MAX
// bytes leaves no room for that.
constexpr std::size_t kMaxNameSize = NAME_MAX - 1;

}  // namespace

// Lives only as long as HandleFileRequest. What later frames need is copied into members: the name
// into file_name_, and the size, less the bytes already stored, into expected_.
struct QNHandleSetFile::Request {
  std::uint64_t file_size = 0;
  std::uint64_t folder_id = 0;
  std::string name;
};

QNHandleSetFile::QNHandleSetFile() = default;
// The file closes with its object; an unfinished upload's bytes stay for a
// resume.
QNHandleSetFile::~QNHandleSetFile() = default;

bool QNHandleSetFile::AditionalHandlers(std::vector<int>& types) {
  types.push_back(kQNMsgFileChunkRequest);
  types.push_back(kQNMsgFileUploadCancel);
  types.push_back(kQNMsgFileUploadComplete);
  return true;
}

std::string QNHandleSetFile::SignatureSalt() const {
  // Depends on ParseRequest having run for this request, since that clears shared_key_ and fills
  // it again for a keyed one. Checking a signature before the parse would use the salt of an
  // earlier state.
  return shared_key_.empty() ? QNHandleAbstract::SignatureSalt() : shared_key_;
}

// The answer is only a snapshot, as another process may take the name right after. MoveIntoPlace
// therefore pairs it with a move that refuses to replace. With "x.bin" and "x (1).bin" present, n
// = 1 is taken and n = 2 gives "x (2).bin".
std::string QNHandleSetFile::getDestinationPath(const QNFolder& folder, const std::string& name) {
  if (!folder.Exists(name)) {
    return name;
  }
  for (unsigned long n = 1;; ++n) {
    std::string candidate = QNPlainName::Numbered(name, n);
    if (!folder.Exists(candidate)) {
      return candidate;
    }
  }
}

bool QNHandleSetFile::ParseRequest(QNMsgServerBase* frame, unsigned size, unsigned& consumed) {
  // Relies on type_, which ParseMsg sets just before the call. The three resets come ahead of
  // every return, so a short or incomplete request cannot inherit the key or the truncated mark of
  // an earlier one.
  keyed_ = type_ == kQNMsgSetFileSK;
  shared_key_.clear();
  truncated_ = false;
  // The whole frame must be buffered before its length is judged; otherwise the short-request
  // branch below would report more bytes consumed than there are.
  if (size < frame->FrameSize()) {
    return false;
  }
  const std::uint32_t fixedPayload = keyed_ ? QNMsgSetFileRequestSK::kFixedPayload : QNMsgSetFileRequest::kFixedPayload;
  // Everything that reads the fixed fields later, ValidateRequestSignature and ReadRequest
  // included, relies on this test. HandleFileRequest looks at truncated_ first and so never
  // reaches them with a short payload.
  if (frame->length() < fixedPayload) {
    // No room for its fields: refused as it stands, its signature unread.
    truncated_ = true;
    consumed = static_cast<unsigned>(frame->FrameSize());
    return true;
  }
  // Complete as a JSON request is: its declared length, then the signature.
  if (!QNRequestFrame::ParseJson(frame, size, consumed, signature_)) {
    return false;
  }
  if (keyed_) {
    shared_key_ = reinterpret_cast<const QNMsgSetFileRequestSK*>(frame)->SecretKey();
  }
  recipient_.clear();
  return true;
}

bool QNHandleSetFile::ParseMsg(QNMsgServerBase* frame, unsigned size, unsigned& consumed) {
  signature_ = nullptr;
  // While receiving, frames come without the version prefix.
  if (size < (in_progress_ ? QNMsgFileChunkRequest::kHeaderSize : QNMsgServerBase::kHeaderSize)) {
    return false;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(frame);
  // The type's place depends on in_progress_, so that flag and UseVersionPrefix have to change
  // together. If one changed alone, the type would be read from the wrong byte of the next frame.
  type_ = in_progress_ ? bytes[0] : bytes[10];
  switch (type_) {
    case kQNMsgSetFile:
    case kQNMsgSetFileSK:
      if (in_progress_) {
        // Refused whole: the connection ends with it.
        consumed = size;
        return true;
      }
      return ParseRequest(frame, size, consumed);
    case kQNMsgFileChunkRequest: {
      // A chunk is taken only whole. If its message is 4096 bytes and 1000 are buffered, false is
      // returned, nothing is consumed, and the same chunk is parsed again once more has arrived.
      // The cast below cannot cut the value, since chunkSize is at most size by then.
      const std::uint64_t chunkSize = reinterpret_cast<const QNMsgFileChunkRequest*>(frame)->MsgSize();
      if (size < chunkSize) {
        return false;
      }
      consumed = static_cast<unsigned>(chunkSize);
      return true;
    }
    case kQNMsgFileUploadComplete:
      // Decided by the client type kept from the accepted request, because this frame does not say
      // whether a signature follows. Waiting for one that is not coming would leave the upload
      // uncompleted.
      if (client_type_ == kQNClientTypeAndroid) {
        consumed = QNMsgFileChunkRequest::kHeaderSize;
        return true;
      }
      // A signature follows; it is taken with the frame, not examined.
      return ParseSignedRequest(frame, size, QNMsgFileChunkRequest::kHeaderSize, consumed);
    case kQNMsgFileUploadCancel:
      consumed = QNMsgFileChunkRequest::kHeaderSize;
      return true;
    default:
      QN_LOG_ERROR("Internal message configuration error.");
      consumed = size;
      return true;
  }
}

bool QNHandleSetFile::ValidateRequestSignature(QNMsgServerBase* frame, QNMsgSignature* signature) {
  const auto* request = reinterpret_cast<const QNMsgSetFileRequest*>(frame);
  InitSignatureBase(signature->client_type, frame->type, frame->length(), frame->DbVersionForSignature());
  // The order of these parameters is part of the protocol: text, size, folder id, the key if there
  // is one, then the name. Moving one changes the signature base, and requests signed in the
  // agreed order would no longer match. Sizes and ids enter as signed numbers, so 2^64 - 1 enters
  // as -1.
  AddSignatureBaseParameter(request->Text());
  AddSignatureBaseParameter(static_cast<std::int64_t>(request->file_size()));
  AddSignatureBaseParameter(static_cast<std::int64_t>(request->folder_id()));
  if (keyed_ && !shared_key_.empty()) {
    AddSignatureBaseParameter(shared_key_);
  }
  AddSignatureBaseParameter(keyed_ ? static_cast<const QNMsgSetFileRequestSK*>(request)->FileName()
                                   : request->FileName());
  return MatchesReceivedSignature(signature);
}

bool QNHandleSetFile::ProcessRequest(QNMsgServerBase* frame, unsigned size, unsigned& consumed) {
  if (ended_) {
    // Behind a frame that ended the exchange: nothing more is written.
    consumed = size;
    return true;
  }
  if (!ParseMsg(frame, size, consumed)) {
    return false;
  }
  // Each handler leaves in_progress_ telling whether the upload goes on, and ended_ is derived
  // from it after the switch. A handler that breaks the connection without clearing the flag would
  // let the frames buffered behind it be processed.
  switch (type_) {
    case kQNMsgSetFile:
    case kQNMsgSetFileSK:
      if (in_progress_) {
        RefuseSecondRequest();
      } else {
        HandleFileRequest(frame);
      }
      break;
    case kQNMsgFileChunkRequest:
      HandleChunk(frame);
      break;
    case kQNMsgFileUploadComplete:
      HandleComplete();
      break;
    case kQNMsgFileUploadCancel:
      HandleCancel();
      break;
    default:
      QN_LOG_ERROR("Internal configuration error.");
      // No QNConnectionBreak is held on this branch, so the connection is closed by hand.
      EndUpload();
      Close();
      break;
  }
  // The connection stays open exactly while an upload is under way.
  ended_ = !in_progress_;
  return true;
}

bool QNHandleSetFile::ReadRequest(const QNMsgServerBase* frame, Request& request) {
  const auto* plain = reinterpret_cast<const QNMsgSetFileRequest*>(frame);
  request.file_size = plain->file_size();
  request.folder_id = plain->folder_id();
  if (!keyed_) {
    request.name = plain->FileName();
    return true;
  }
  request.name = static_cast<const QNMsgSetFileRequestSK*>(plain)->FileName();
  // Comes after the signature was admitted, so a request with a wrong signature does not cause
  // this check, which may be slow. recipient_ is passed along here and appears in the share log
  // when the upload completes.
  if (!QNSharedKeyCheck::Accepted(shared_key_, 0, recipient_)) {
    QN_LOG_ERROR("SetFileHandle: shared file passphrase validation failed");
    SendError(kQNErrorSharedKeyRejected);
    return false;
  }
  return true;
}

void QNHandleSetFile::HandleFileRequest(QNMsgServerBase* frame) {
  QN_METHOD_SCOPE();
  // Each return below ends the connection; only the path that reaches Cancel() keeps it open for
  // chunks.
  QNConnectionBreak connectionBreak(*this);
  if (truncated_) {
    QN_LOG_ERROR("(QNHandleSetFile) request of " << frame->length() << " bytes is too short for its fields.");
    SendError(kQNErrorOther);
    return;
  }
  if (!AdmitSignedRequest(frame, signature_, kAdmission)) {
    return;
  }
  // Kept because signature_ belongs to this request alone, while ParseMsg needs the client type
  // again when the completion frame arrives.
  client_type_ = signature_->client_type;
  Request request;
  if (!ReadRequest(frame, request)) {
    return;
  }
  // Must come before Accept, which joins the name to the folder's path.
  if (!QNPlainName::Valid(request.name)) {
    SendError(kQNErrorFileSystem);
    return;
  }
  // With NAME_MAX at 255, as on Linux, a name of 254 bytes passes and its dotted form fills the
  // limit exactly, while one of 255 bytes is refused here instead of failing later at the open.
  if (request.name.size() > kMaxNameSize) {
    QN_LOG_ERROR("(QNHandleSetFile) a name of " << request.name.size()
                                                << " bytes leaves no room for its temporary name.");
    SendError(kQNErrorFileSystem);
    return;
  }
  file_name_ = request.name;
  QN_LOG_INFO("Uploading file \"" << QNLogText(file_name_) << "\" with size " << request.file_size);
  if (!Accept(request)) {
    return;
  }
  // The accepted reply has already gone out, yet no chunk can be parsed under the old state: the
  // same thread reads the connection and has to return from here first.
  connectionBreak.Cancel();
  UseVersionPrefix(false);
  in_progress_ = true;
  received_ = 0;
  // Counts only the bytes still to come: a file of 1000 bytes with 400 stored leaves 600. The
  // subtraction cannot wrap, because OpenTemporary refuses a temporary file longer than the
  // announced size.
  expected_ = request.file_size - offset_;
}

bool QNHandleSetFile::Accept(const Request& request) {
  // A folder row only: a virtual library's path is a bare relative name.
  const std::string folder = QNHandleCreateFolder::GetFolderPath(request.folder_id);
  if (folder.empty()) {
    QN_LOG_ERROR("The " << request.folder_id << " parent id is not in DB ");
    SendError(kQNErrorOther);
    return false;
  }
  // PrepareFolder has sent the error reply itself when the folder is not valid; a second one must
  // not be added here.
  QNFolder opened = PrepareFolder(folder, request.file_size);
  if (!opened.valid()) {
    return false;
  }
  temporary_name_ = "." + file_name_;
  temporary_path_ = opened.PathOf(temporary_name_);
  destination_path_ = opened.PathOf(file_name_);
  QN_LOG_DEBUG("Copying to: " << QNLogText(temporary_path_));
  QN_LOG_DEBUG("Final destination: " << QNLogText(destination_path_));
  // The folder is moved away in this call, so both paths are built from it beforehand. From here
  // on it is reached through file_.folder().
  if (!OpenTemporary(std::move(opened), request)) {
    return false;
  }
  QN_LOG_INFO("Opening file \"" << QNLogText(file_name_) << "\" for writing, id " << file_.resource_id());
  return SendAccepted();
}

QNFolder QNHandleSetFile::PrepareFolder(const std::string& path, std::uint64_t fileSize) {
  std::error_code error;
  // A folder that already exists is no error for this call, so only a real failure to create it is
  // reported.
  std::filesystem::create_directories(path, error);
  QNFolder folder;
  struct statvfs space {};
  if (!error) {
    folder = QNFolder::Open(path);
    // Space is measured through the opened descriptor, so the figure belongs to the very folder
    // that will be written, even if its path changes meaning meanwhile.
    if (!folder.valid() || ::fstatvfs(folder.fd(), &space) != 0) {
      error.assign(errno, std::system_category());
    }
  }
  if (error) {
    QN_LOG_ERROR("Exception when trying to open file. " << error.message());
    SendError(kQNErrorFileSystem);
    return {};
  }
  // Widened before multiplying, so the product is computed in 64 bits: 1000 free blocks of 4096
  // bytes give 4096000. f_bavail leaves out blocks reserved for privileged users. A file of
  // exactly the available size is accepted.
  const std::uint64_t available = std::uint64_t{space.f_bavail} * space.f_frsize;
  if (available < fileSize) {
    QN_LOG_ERROR("Insufficient disk space. Require " << fileSize << " but availble only " << available << ". ");
    SendError(kQNErrorNoDiskSpace);
    return {};
  }
  return folder;
}

void QNHandleSetFile::RefuseNotPlain() {
  QN_LOG_ERROR("The specified \"" << QNLogText(file_name_) << "\" is not a regular file.");
  SendError(kQNErrorFileSystem);
}

bool QNHandleSetFile::OpenTemporary(QNFolder folder, const Request& request) {
  const std::optional<struct stat> status = folder.Status(temporary_name_);
  const bool existed = status.has_value();
  // ENOENT is the normal case of a fresh upload. Any other errno means the name could not be
  // examined, and going on would treat an unknown entry as absent.
  if (!existed && errno != ENOENT) {
    QN_LOG_ERROR("Exception when trying to open file. " << ErrnoText(errno));
    SendError(kQNErrorFileSystem);
    return false;
  }
  if (existed) {
    QN_LOG_WARN("File \"" << QNLogText(file_name_) << "\" already exists.");
    if (S_ISDIR(status->st_mode)) {
      QN_LOG_ERROR("The specified \"" << QNLogText(file_name_) << "\" is directory.");
      SendError(kQNErrorFileSystem);
      return false;
    }
    // A link, a FIFO or a second name of a file elsewhere, planted where
    // the upload will write: left alone, and the upload refused.
    if (!QNFolder::IsPlainFile(*status)) {
      RefuseNotPlain();
      return false;
    }
    // More is stored than the new file holds, so it cannot be the beginning of it. With 500 bytes
    // stored and 300 announced, this upload turns to a free numbered temporary name; despite the
    // log text, the old file is neither renamed nor changed.
    if (static_cast<std::uint64_t>(status->st_size) > request.file_size) {
      QN_LOG_WARN("Local file is larger than remote file. Renaming...");
      temporary_name_ = getDestinationPath(folder, temporary_name_);
      temporary_path_ = folder.PathOf(temporary_name_);
      QN_LOG_WARN("Renamed to " << QNLogText(temporary_path_));
    }
  }
  // Opening examines the entry again and can still answer kNotPlain, because the name may have
  // been replaced since Status() looked at it.
  const QNUploadFile::OpenResult opened = file_.Open(std::move(folder), temporary_name_);
  if (opened == QNUploadFile::OpenResult::kNotPlain) {
    RefuseNotPlain();
    return false;
  }
  if (opened == QNUploadFile::OpenResult::kFailed) {
    QN_LOG_ERROR("Cannot open file \"" << QNLogText(file_name_) << "\" for writing.");
    SendError(kQNErrorFileSystem);
    return false;
  }
  // Held by another upload, or grown by one since the look above.
  if (opened == QNUploadFile::OpenResult::kBusy || file_.length() > request.file_size) {
    QN_LOG_ERROR("The file \"" << QNLogText(file_name_) << "\" is being uploaded on another connection.");
    file_.Close();
    SendError(kQNErrorOther);
    return false;
  }
  // Taken from the opened file and not from the earlier status, which may be out of date by now.
  // The client is told this offset and sends the rest from there.
  offset_ = file_.length();
  // Only the log differs. The upload is still accepted, with expected_ at 0, and the client has
  // just the completion left to send.
  if (existed && offset_ == request.file_size) {
    QN_LOG_WARN("Local file has same size as remote. Skipping.");
  }
  return true;
}

bool QNHandleSetFile::SendAccepted() {
  const QNMsgSendFileResponse reply(file_.resource_id(), offset_);
  if (!QNDetailsReply::Send(*this, kQNMsgSendFileResponse, &reply, reply.MsgSize(),
                            static_cast<std::int64_t>(file_.resource_id()), static_cast<std::int64_t>(offset_),
                            "Unable to send response to set file request..")) {
    // A client that never got the reply will ask again; closing here keeps this handler from
    // holding the temporary file against that new request.
    file_.Close();
    return false;
  }
  return true;
}

void QNHandleSetFile::HandleChunk(QNMsgServerBase* frame) {
  QNConnectionBreak connectionBreak(*this);
  if (!UploadUnderWay("Received chunk of data without any file request. ")) {
    return;
  }
  if (!file_.is_open()) {
    QN_LOG_ERROR("Internal error, file is not open.");
    SendError(kQNErrorOther);
    EndUpload();
    return;
  }
  const auto* chunk = reinterpret_cast<const QNMsgFileChunkRequest*>(frame);
  const std::uint32_t n = chunk->DataSize();
  // Tested before anything is written. With expected_ at 600 and received_ at 500, a chunk of 100
  // bytes fits and one of 101 ends the upload.
  if (received_ + n > expected_) {
    // Nothing past the announced size is written: the free-space check
    // was made for that size. The chunk goes unwritten, so a new request
    // resumes after the bytes before it.
    QN_LOG_ERROR("Received more data than we expected. ");
    SendError(kQNErrorFileSystem);
    EndUpload();
    return;
  }
  received_ += n;
  // An empty chunk can pass when nothing more is expected, and the percentage would then be 0
  // divided by 0.
  if (expected_ != 0) {
    QN_LOG_DEBUG("Upload " << static_cast<double>(received_) / static_cast<double>(expected_) * 100 << "% complete");
  }
  if (!file_.Append(chunk->Data(), n)) {
    // The upload cannot go on: completing it would store a corrupt file.
    QN_LOG_ERROR("Problems when trying to write data on file " << QNLogText(file_name_) << ": " << ErrnoText(errno));
    SendError(kQNErrorFileSystem);
    EndUpload();
    return;
  }
  connectionBreak.Cancel();
  QN_LOG_INFO("Received chunk data, size: " << n << ".");
}

// Second route for MoveIntoPlace. kExists is handed back without an error line, since the caller
// answers it by trying another name. A failed removal of the temporary file does not change the
// result, as the upload itself is stored.
QNUploadFile::MoveResult QNHandleSetFile::CopyIntoPlace(const std::string& destination) {
  const QNUploadFile::MoveResult copied = file_.CopyTo(destination, kStoredFileMode);
  if (copied == QNUploadFile::MoveResult::kFailed) {
    QN_LOG_ERROR("Failed to move file from \"" << QNLogText(temporary_path_) << "\" to \""
                                               << QNLogText(file_.folder().PathOf(destination)) << "\". "
                                               << ErrnoText(errno));
  }
  if (copied != QNUploadFile::MoveResult::kMoved) {
    return copied;
  }
  // The copy is the stored file now; a temporary file that stays is only
  // left over.
  if (!file_.Remove()) {
    QN_LOG_ERROR("Problems when trying to delete incomplete file \"" << QNLogText(temporary_path_) << "\". "
                                                                     << ErrnoText(errno));
  }
  return copied;
}

bool QNHandleSetFile::MoveIntoPlace() {
  // Done before the move, so the file does not appear under its final name with other permissions.
  // A failure is only logged and the upload is still stored.
  if (!file_.SetMode(kStoredFileMode)) {
    QN_LOG_WARN("Could not set the permissions of \"" << QNLogText(temporary_path_) << "\": " << ErrnoText(errno));
  }
  const QNFolder& folder = file_.folder();
  // Another round happens only when a name was taken between the look and the move. If "x.bin" was
  // free but appears meanwhile, the move gives kExists and the next look offers "x (1).bin". The
  // bound keeps a busy folder from holding the thread forever.
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    // Asked again each time: a name taken since the last look is skipped.
    const std::string destination = getDestinationPath(folder, file_name_);
    QNUploadFile::MoveResult moved = file_.MoveNoReplace(destination);
    if (moved == QNUploadFile::MoveResult::kFailed) {
      QN_LOG_WARN("Problems when trying to move the file from \"" << QNLogText(temporary_path_) << "\" to \""
                                                                  << QNLogText(folder.PathOf(destination)) << "\". "
                                                                  << ErrnoText(errno));
      QN_LOG_WARN("Trying to use copy and erase");
      moved = CopyIntoPlace(destination);
    }
    if (moved == QNUploadFile::MoveResult::kExists) {
      continue;
    }
    if (moved == QNUploadFile::MoveResult::kFailed) {
      return false;
    }
    // Both members must follow the name really used: SendCompleted looks up and reports
    // file_name_, and the share log prints destination_path_.
    destination_path_ = folder.PathOf(destination);
    file_name_ = destination;
    return true;
  }
  QN_LOG_ERROR("Failed to move file from \"" << QNLogText(temporary_path_) << "\": no free name for \""
                                             << QNLogText(file_name_) << "\".");
  return false;
}

void QNHandleSetFile::SendCompleted() {
  std::int64_t time = 0;
  // HandleComplete has closed file_ by now, so this relies on its folder staying usable after
  // Close(). When the lookup fails, the reply still goes out with a time of 0.
  if (const auto status = file_.folder().Status(file_name_)) {
    time = static_cast<std::int64_t>(status->st_mtime);
  } else {
    QN_LOG_ERROR("Could not stat uploaded file.");
  }
  const auto nameSize = static_cast<std::uint32_t>(file_name_.size());
  QNMsgFileUploadCompleteResponse reply = QNMsgFileUploadCompleteResponse::NewInst(nameSize);
  reply.SetTime(time);
  std::memcpy(reply.FileName(), file_name_.data(), nameSize);
  if (time != 0) {
    std::int64_t asStored = 0;
    std::memcpy(&asStored, reply.Data(), sizeof(asStored));
    QN_LOG_INFO("File timestamp: " << asStored << " " << time);
  }
  InitSignatureBase(kQNClientTypeTolvane, kQNMsgFileUploadCompleteResponse, reply.length(), std::string());
  AddSignatureBaseParameter(time);
  AddSignatureBaseParameter(file_name_);
  // Signed before anything is sent, over the finished reply with time and name filled in. Changing
  // the reply after this point would make the signature wrong.
  const std::vector<unsigned char> signature = SignRequestData(reply.Data(), reply.length());
  if (!Send(reply.bytes(), static_cast<unsigned>(reply.MsgSize()))) {
    QN_LOG_ERROR("Unable to send upload complete response.");
    return;
  }
  if (!Send(signature)) {
    QN_LOG_ERROR("Unable to send upload complete signature.");
  }
}

void QNHandleSetFile::HandleComplete() {
  QNConnectionBreak connectionBreak(*this);
  if (!UploadUnderWay("Received file complete notification without any file request. ")) {
    return;
  }
  in_progress_ = false;
  const bool stored = MoveIntoPlace();
  // Closed before a reply goes out, so a client that tries again at once does not find its own
  // earlier upload holding the file.
  file_.Close();
  if (!stored) {
    // The temporary file stays whole: a new request for the name finds all
    // of it and needs only the completion.
    SendError(kQNErrorFileSystem);
    return;
  }
  QN_LOG_INFO("Upload complete for \"" << QNLogText(file_name_) << "\"");
  // Only uploads made with a shared key are recorded here, and only when a share logger is set.
  if (keyed_ && qnsharelogger) {
    QNWriteLogText(*qnsharelogger, "SHARE_LOG:[" + CurrentTime() + "] " +
                                       "Action: UPLOAD, Recipient: " + QNLogText(recipient_).str() +
                                       ", File: " + QNLogText(destination_path_).str() + "\n");
  }
  SendCompleted();
  UseVersionPrefix(true);
}

// Sends no reply on success; the client just sees the connection end. Unlike EndUpload, this
// removes the stored bytes, so a later request for the name starts from nothing.
void QNHandleSetFile::HandleCancel() {
  QNConnectionBreak connectionBreak(*this);
  if (!UploadUnderWay("Received file cancel notification without any file request. ")) {
    return;
  }
  QN_LOG_INFO("File upload canceled \"" << QNLogText(temporary_path_) << "\"");
  in_progress_ = false;
  // Removed while still locked, so no other upload has begun to append.
  if (!file_.Remove()) {
    QN_LOG_ERROR("Problems when trying to delete incomplete file \"" << QNLogText(temporary_path_) << "\". "
                                                                     << ErrnoText(errno));
  }
  file_.Close();
  UseVersionPrefix(true);
}

// The caller has to return on false without replying again; its own QNConnectionBreak then ends
// the connection.
bool QNHandleSetFile::UploadUnderWay(const char* refusal) {
  if (in_progress_) {
    return true;
  }
  QN_LOG_ERROR(refusal);
  SendError(kQNErrorOther);
  return false;
}

void QNHandleSetFile::RefuseSecondRequest() {
  QNConnectionBreak connectionBreak(*this);
  QN_LOG_ERROR("Concurent file transfer is no supported. ");
  SendError(kQNErrorOther);
  // The running upload is given up along with the refused request, but its bytes stay on disk for
  // a resume.
  EndUpload();
}

void QNHandleSetFile::EndUpload() {
  in_progress_ = false;
  file_.Close();
}
