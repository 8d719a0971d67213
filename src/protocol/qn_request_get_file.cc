/*
 * Downloads by reacting to reply frames in a fixed order. ExecuteRequest sends the request and its
 * signature; ProcessMessage then lets ParseMessage decide whether a frame is complete and hands it
 * to a handler. HandleFileDetails has to succeed first: it checks the signature, opens the target
 * and sets details_received_. HandleChunk appends data and counts it in received_ until expected_
 * is reached, when Complete gives the file its real name. Failures in these two handlers go
 * through Fail.
 */
#include "protocol/qn_request_get_file.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/qn_errno_text.h"
#include "common/qn_log_text.h"
#include "common/qn_logger.h"
#include "protocol/qn_msg_get_file.h"
#include "protocol/qn_plain_name.h"

namespace {

// The 5 header bytes plus two 64-bit fields, resource id and file size: 5 + 8 + 8 = 21, the
// signature not counted.
constexpr std::uint64_t kDetailsSize = sizeof(QNMsgFileDetailsResponse);  // 21
constexpr unsigned kChunkHeaderSize = QNMsgClientBase::kHeaderSize;

const std::vector<std::uint8_t> kReplyTypes = {kQNMsgFileDetailsResponse, kQNMsgFileChunkResponse};

// The length follows the one-byte type and counts the payload alone, so bytes 1 to 4 must have
// arrived before this is called.
std::uint32_t PayloadLength(const std::uint8_t* frame) { return intFromByteArray(frame + 1); }

}  // namespace

QNRequestGetFile::QNRequestGetFile(const std::string& host, int port, const std::string& remoteUuid,
                                   const QNTransportSettings& settings)
    : QNRequestBase(host, port, remoteUuid, settings) {}

// The connection ends first (nothing is handled after), then the file goes.
QNRequestGetFile::~QNRequestGetFile() { Stop(); }

bool QNRequestGetFile::ValidateRequestSignature(QNMsgServerBase* /*frame*/, QNMsgSignature* /*signature*/) {
  return true;
}

bool QNRequestGetFile::ExecuteRequest() {
  set_use_db_version(false);
  if (client_db_version_.empty() || folder_path_.empty() || file_name_.empty() || source_resource_id_ == 0) {
    QN_LOG_ERROR("GetFile::ExecuteRequest: request parameters not set");
    return false;
  }
  std::vector<std::uint8_t> payload(QNMsgGetFileRequest::kPayloadWithoutKey, 0);
  // Bytes 0 to 7 carry the resource id and bytes 8 to 15 the start offset, both big-endian.
  QNWriteBE64(source_resource_id_, payload.data());
  QNWriteBE64(0, payload.data() + 8);
  const std::vector<std::uint8_t> request = BuildRequestFrame(client_db_version_, kQNMsgGetFile, payload);
  // The base repeats what the frame carries: version, type, payload length, id, offset. A change
  // to the payload needs the same change here, or the peer computes another signature.
  InitSignatureBase(kQNClientTypeTolvane, kQNMsgGetFile, QNMsgGetFileRequest::kPayloadWithoutKey, client_db_version_);
  AddSignatureBaseParameter(static_cast<std::int64_t>(source_resource_id_));
  AddSignatureBaseParameter(std::int64_t{0});
  const std::vector<std::uint8_t> signature = SignAsServer();
  // Signing comes before the first Send, so a failure to sign leaves nothing on the wire.
  if (signature.empty() || !Send(request.data(), static_cast<unsigned>(request.size()))) {
    QN_LOG_ERROR("GetFile::ExecuteRequest: could not send download request");
    return false;
  }
  if (!Send(signature.data(), static_cast<unsigned>(signature.size()))) {
    QN_LOG_ERROR("GetFile::ExecuteRequest: could not send signature");
    return false;
  }
  return true;
}

// False means that more bytes are needed. Error and unknown types return true as well, so that
// ProcessMessage gets to end the exchange.
bool QNRequestGetFile::ParseMessage(QNMsgServerBase* frame, unsigned size, unsigned& consumed) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(frame);
  switch (ClassifyReply(bytes, size, kReplyTypes, consumed)) {
    case ReplyKind::kIncomplete:
      return false;
    case ReplyKind::kError:
      return true;
    case ReplyKind::kUnknown:
      QN_LOG_ERROR("GetFile::ParseMessage: unknown message received [" << static_cast<unsigned>(bytes[0]) << "]");
      return true;
    case ReplyKind::kOwn:
      break;
  }
  if (size < kChunkHeaderSize) {
    return false;
  }
  if (bytes[0] == kQNMsgFileDetailsResponse) {
    // A details reply of another length is answered as a wrong signature.
    return SignedReplyComplete(bytes, size, kDetailsSize, consumed);
  }
  // The sum is made in 64 bits: a length of 0xFFFFFFFF plus 5 would wrap to 4 in 32 bits and pass
  // for a complete frame. The cast back below loses nothing, since chunkSize is by then no larger
  // than size.
  const std::uint64_t chunkSize = kChunkHeaderSize + std::uint64_t{PayloadLength(bytes)};
  if (size < chunkSize) {
    return false;
  }
  consumed = static_cast<unsigned>(chunkSize);
  return true;
}

bool QNRequestGetFile::ProcessMessage(QNMsgServerBase* frame, unsigned size, unsigned& consumed) {
  if (!ParseMessage(frame, size, consumed)) {
    return false;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(frame);
  switch (bytes[0]) {
    case kQNMsgFileDetailsResponse:
      HandleFileDetails(bytes, consumed);
      break;
    case kQNMsgFileChunkResponse:
      HandleChunk(bytes);
      break;
    case kQNMsgError:
      file_.Discard();
      HandleErrorResponse(bytes);
      break;
    // An unknown type ends the exchange without an error message to the peer.
    default:
      file_.Discard();
      Close();
      break;
  }
  return true;
}

void QNRequestGetFile::HandleFileDetails(const std::uint8_t* frame, unsigned size) {
  if (details_received_) {
    // One transfer per request: a second details reply is no part of it.
    QN_LOG_ERROR("GetFile::HandleFileDetails: file details received twice");
    Fail(kQNErrorOther);
    return;
  }
  const std::uint64_t resourceId = QNReadBE64(frame + kChunkHeaderSize);
  const std::uint64_t fileSize = QNReadBE64(frame + kChunkHeaderSize + 8);
  // The base is built from the received values before they are put to use. For resource 7 of 1000
  // bytes it ends in "&7&1000".
  InitSignatureBase(kQNClientTypeTolvane, kQNMsgFileDetailsResponse, PayloadLength(frame), std::string());
  AddSignatureBaseParameter(static_cast<std::int64_t>(resourceId));
  AddSignatureBaseParameter(static_cast<std::int64_t>(fileSize));
  if (PayloadLength(frame) != QNMsgFileDetailsResponse::kPayloadLength ||
      !CheckReplySignature(frame, size, kDetailsSize)) {
    QN_LOG_ERROR("GetFile::HandleFileDetails: invalid signature");
    Fail(kQNErrorInvalidSignature);
    return;
  }
  // Set before OpenTarget, which compares it with the free space.
  expected_ = fileSize;
  QN_LOG_DEBUG("GetFile::HandleFileDetails: downloading file \"" << QNLogText(file_name_) << "\" with size "
                                                                 << expected_);
  std::uint8_t errorCode = 0;
  if (!OpenTarget(errorCode)) {
    Fail(errorCode);
    return;
  }
  QN_LOG_DEBUG("GetFile::HandleFileDetails: opening file \"" << QNLogText(file_name_) << "\" for writing, id "
                                                             << file_.resource_id());
  // Set only once the file is open, because HandleChunk takes this flag as leave to write.
  details_received_ = true;
  received_ = 0;
}

bool QNRequestGetFile::OpenTarget(std::uint8_t& errorCode) {
  // The default for the failures below; a missing folder and too little space replace it.
  errorCode = kQNErrorFileSystem;
  if (folder_path_.empty()) {
    QN_LOG_ERROR("GetFile::HandleFileDetails: download folder not set");
    errorCode = kQNErrorOther;
    return false;
  }
  std::error_code error;
  std::filesystem::create_directories(folder_path_, error);
  if (error) {
    QN_LOG_ERROR("GetFile::HandleFileDetails: exception when trying to open file." << error.message());
    return false;
  }
  struct statvfs space {};
  if (::statvfs(folder_path_.c_str(), &space) != 0) {
    QN_LOG_ERROR("GetFile::HandleFileDetails: exception when trying to open file." << ErrnoText(errno));
    return false;
  }
  // What an unprivileged process may use, not the raw free count.
  const std::uint64_t available = std::uint64_t{space.f_bavail} * space.f_frsize;
  // Exactly enough space passes. With 1000 free blocks of 4096 bytes, available is 4096000, so a
  // file of 4096001 bytes is refused.
  if (available < expected_) {
    QN_LOG_ERROR("GetFile::HandleFileDetails: insufficient disk space. Require " << expected_ << " but availble only "
                                                                                 << available << ". ");
    errorCode = kQNErrorNoDiskSpace;
    return false;
  }
  // Checked before the name is joined to the folder, since an absolute name would replace the
  // folder and ".." would leave it.
  if (!QNPlainName::Valid(file_name_)) {
    QN_LOG_ERROR("GetFile::HandleFileDetails: cannot open file \"" << QNLogText(file_name_) << "\" for writing.");
    return false;
  }
  const std::filesystem::path target = std::filesystem::path(folder_path_) / file_name_;
  // Looks at the entry itself and does not follow a link, so a link to a directory does not count
  // as a directory.
  const std::filesystem::file_status existing = std::filesystem::symlink_status(target, error);
  if (std::filesystem::exists(existing)) {
    QN_LOG_WARN("GetFile::HandleFileDetails: file \"" << QNLogText(file_name_)
                                                      << "\" already exists, will be overwritten");
    if (std::filesystem::is_directory(existing)) {
      QN_LOG_ERROR("GetFile::HandleFileDetails: the specified \"" << QNLogText(file_name_) << "\" is directory.");
      return false;
    }
  }
  if (!file_.Create(folder_path_)) {
    QN_LOG_ERROR("GetFile::HandleFileDetails: cannot open file \"" << QNLogText(file_name_) << "\" for writing. "
                                                                   << ErrnoText(errno));
    return false;
  }
  return true;
}

void QNRequestGetFile::HandleChunk(const std::uint8_t* frame) {
  if (!details_received_) {
    QN_LOG_ERROR("GetFile::HandleChunk: received chunk of data without first sending file details");
    Fail(kQNErrorOther);
    return;
  }
  if (!file_.is_open()) {
    QN_LOG_ERROR("GetFile::HandleChunk: internal error, file is not open.");
    details_received_ = false;
    Fail(kQNErrorOther);
    return;
  }
  const std::uint32_t length = PayloadLength(frame);
  received_ += length;
  if (received_ > expected_) {
    QN_LOG_ERROR("GetFile::HandleChunk: received more data than we expected, file might be corrupted");
  }
  if (!file_.Append(frame + kChunkHeaderSize, length)) {
    // A copy with a hole is no copy: the transfer ends here.
    QN_LOG_ERROR("GetFile::HandleChunk: problems when trying to write data to file" << QNLogText(file_name_) << " "
                                                                                    << ErrnoText(errno));
    Fail(kQNErrorFileSystem);
    return;
  }
  QN_LOG_DEBUG("GetFile::HandleChunk: received chunk data, size: " << length << ".");
  // With 1000 bytes expected, chunks of 600 and 400 bring the count to 600 and then 1000, which
  // completes. An announced size of 0 still needs a chunk, of length 0, to get here.
  if (received_ >= expected_) {
    Complete();
  }
}

void QNRequestGetFile::Complete() {
  QN_LOG_DEBUG("GetFile::HandleChunk: finished receiving the file");
  details_received_ = false;
  if (!file_.Store(file_name_)) {
    // errno is read before Discard, whose own work could change it.
    QN_LOG_ERROR("GetFile::HandleChunk: could not store file \"" << QNLogText(file_name_) << "\". "
                                                                 << ErrnoText(errno));
    file_.Discard();
    set_success(false);
    Close();
    return;
  }
  set_running(false);
  set_success(true);
  Close();
}

void QNRequestGetFile::ConnectionEnded() { file_.Discard(); }

// The error is sent while the connection is still open. Whether it gets through does not matter,
// as the exchange has failed either way.
void QNRequestGetFile::Fail(std::uint8_t errorCode) {
  file_.Discard();
  set_success(false);
  (void)SendError(errorCode);
  Close();
}
