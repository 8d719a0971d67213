/*
 * Answers one create-or-rename request by changing folders on disk. ProcessRequest finds the
 * signature through ParseMsg, lets ReadRequest fill secret_key_, resource_id_, name_ and
 * parent_id_, and then CreateFolder picks CreateNew or RenameOrMove from resource_id_. Both turn
 * library ids into paths with GetFolderPath and act through opened QNFolder objects. Order matters
 * in ReadRequest: the key has to be stored before the signature is checked, because SignatureSalt
 * depends on it. A step that refuses the request sends its own error reply, so SendReply runs only
 * after a successful change.
 */
#include "protocol/qn_handle_create_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <iomanip>
#include <sstream>

#include "common/json_node.h"
#include "common/json_parser.h"
#include "common/qn_errno_text.h"
#include "common/qn_folder.h"
#include "common/qn_log_text.h"
#include "common/qn_logger.h"
#include "common/qn_path_utils.h"
#include "common/qn_service_registry.h"
#include "daemon/qn_secretkey_manager.h"
#include "library/qn_database_service.h"
#include "library/qn_library_lock.h"
#include "library/qn_result_set.h"
#include "library/qn_scoped_sql_statement_ptr.h"
#include "library/qn_statements.h"
#include "protocol/qn_plain_name.h"
#include "protocol/qn_request_frame.h"
#include "protocol/qn_shared_key_check.h"

namespace {

constexpr mode_t kCreatedFolderMode = 0777;
const char* const kOk = "{\"stat\":\"ok\"}";

// Gives two lower-case digits for each byte. The width has to be set again for every byte because
// the stream drops it after one insertion, and without the cast a byte would be written as a
// character. The bytes 0x0a and 0xff give "0aff".
std::string Hex(const std::uint8_t* bytes, std::size_t size) {
  std::ostringstream out;
  out << std::hex << std::setfill('0');
  for (std::size_t i = 0; i < size; ++i) {
    out << std::setw(2) << static_cast<unsigned>(bytes[i]);
  }
  return out.str();
}

constexpr QNHandleAbstract::AdmissionLog kAdmission{.handler = "QNHandleCreateFolder", .signature_refused_end = "."};

// Whether the name is taken in the folder: "." and ".." name the folder and
// its parent, which always exist.
bool Taken(const QNFolder& folder, const std::string& name) {
  return QNPlainName::IsDotName(name) || folder.Exists(name);
}

// 0 or the errno of the rename. A file system that cannot refuse to replace
// (EINVAL) gets the plain rename, checked just before.
int RenameNoReplace(const QNFolder& from, const std::string& name, const QNFolder& to, const std::string& toName) {
  const int error = from.RenameNoReplace(name, to, toName);
  return error == EINVAL ? from.Rename(name, to, toName) : error;
}

}  // namespace

QNHandleCreateFolder::QNHandleCreateFolder() = default;
QNHandleCreateFolder::~QNHandleCreateFolder() = default;

bool QNHandleCreateFolder::ParseMsg(QNMsgServerBase* frame, unsigned size, unsigned& consumed) {
  return QNRequestFrame::ParseJson(frame, size, consumed, signature_);
}

std::string QNHandleCreateFolder::SignatureSalt() const {
  return secret_key_.empty() ? QNHandleJSON::SignatureSalt() : secret_key_;
}

bool QNHandleCreateFolder::ValidateRequestSignature(QNMsgServerBase* frame, QNMsgSignature* signature) {
  const std::string payload = QNRequestFrame::PayloadText(frame);
  // A payload that carries a shared key is kept out of the log, because the key stands in it as
  // plain text.
  if (secret_key_.empty()) {
    QN_LOG_DEBUG("Received json: " << QNLogText(payload));
  }
  // The client type, length and database version come from the received message itself, and the
  // payload goes in as the exact text received. Building that text again from parsed fields could
  // change spacing or order and break the match.
  InitSignatureBase(signature->client_type, kQNMsgCreateFolder, frame->length(), frame->DbVersionForSignature());
  AddSignatureBaseParameter(payload);
  // The signature the server expects is never logged: it would sign
  // whatever the sender chose to send.
  // Only its header is in when it declares a length it cannot have.
  const std::size_t received =
      signature->length() == QNMsgSignature::kLength ? QNMsgSignature::kSize : QNMsgSignature::kHeaderSize;
  QN_LOG_DEBUG("Received signature: " << Hex(reinterpret_cast<const std::uint8_t*>(signature), received));
  return MatchesReceivedSignature(signature);
}

std::string QNHandleCreateFolder::GetFolderPath(std::uint64_t id) {
  auto service = QNServiceRegistry::RetriveService<QNDatabaseService>(QNDatabaseService::kName);
  if (!service) {
    return {};
  }
  QNLibraryLock lock(*service, QNLibraryLock::kShared);
  QNScopedSqlStatementPtr statement(service->GetPreparedStatement(kStmtFindSourcePath));
  // Starts as true so that a statement that could not be had takes the failure branch below, where
  // the test of error comes first and keeps the null rows from being used.
  bool error = true;
  std::shared_ptr<QNResultSet> rows;
  if (statement) {
    statement->ResetAll();
    statement->BindInt64(1, static_cast<long long>(id));
    rows = statement->ExecuteQuery(&error);
  }
  if (error || !rows->HasData()) {
    QN_LOG_ERROR("Could not execute find_source_path db query!");
    return {};
  }
  long long rowid = 0;
  const char* path = nullptr;
  const char* type = nullptr;
  if (!rows->GetInt64Value(0, &rowid) || !rows->GetTextValue(1, &path) || !rows->GetTextValue(2, &type)) {
    QN_LOG_ERROR("Could not read find_source_path db query result.");
    return {};
  }
  if (type[0] != 'd') {
    QN_LOG_ERROR("Rquested resource id is not a folder.");
    return {};
  }
  // The path is copied into the returned string before the rows, the statement and the lock are
  // destroyed, so the pointer is still good at that moment.
  return path;
}

bool QNHandleCreateFolder::KeyAccepted() {
  auto cache = QNServiceRegistry::RetriveService<QNSecretKeyManager>(QNSecretKeyManager::kName);
  if (!cache) {
    QN_LOG_ERROR("(QNHandleCreateFolder) SecretKeyManager not availalbe.");
    return false;
  }
  // The check reads 32 bytes: a key of another length is refused unread.
  std::string recipient;
  if (secret_key_.size() != QNSharedKeyCheck::kKeySize ||
      cache->checkSecretKey(reinterpret_cast<const unsigned char*>(secret_key_.data()), recipient) != 0) {
    QN_LOG_ERROR("(QNHandleCreateFolder) invalid secret key.");
    return false;
  }
  return true;
}

// Works through the fields in a fixed order: key, signature, key acceptance, then ids and name. A
// field with the wrong JSON type is treated like a missing one. A missing name or parentId ends
// the request; a missing secretKey or resourceId does not.
bool QNHandleCreateFolder::ReadRequest(QNMsgServerBase* frame) {
  const std::string payload = QNRequestFrame::PayloadText(frame);
  JSON::JSONParser parser;
  if (parser.parse(payload.data(), static_cast<unsigned>(payload.size())) != JSON::JSONParser::kParseOk) {
    QN_LOG_ERROR("(QNHandleCreateFolder) invalid JSON input.");
    SendError(kQNErrorInvalidRequest);
    return false;
  }
  if (auto key = parser.node("secretKey"); key && key->type == JSON::JSONNodeTypeString) {
    secret_key_ = key->stringValue;
  } else {
    QN_LOG_DEBUG("(QNHandleCreateFolder) secretKey missing from JSON.");
  }
  if (!AdmitSignature(frame, signature_, kAdmission)) {
    return false;
  }
  if (!secret_key_.empty() && !KeyAccepted()) {
    SendError(kQNErrorSharedKeyRejected);
    return false;
  }
  // Left at 0 when absent, which CreateFolder reads as a request to create; a resourceId of 0 in
  // the JSON has the same effect.
  if (auto id = parser.node("resourceId"); id && id->type == JSON::JSONNodeTypeInt) {
    resource_id_ = static_cast<std::uint64_t>(id->intValue);
  } else {
    QN_LOG_DEBUG("(QNHandleCreateFolder) resourceId is missing from JSON.");
  }
  auto name = parser.node("name");
  if (!name || name->type != JSON::JSONNodeTypeString) {
    QN_LOG_ERROR("(QNHandleCreateFolder) name is missing from JSON.");
    SendError(kQNErrorInvalidRequest);
    return false;
  }
  // "." and ".." are names of folders that exist: the change finds them
  // taken.
  if (!QNPlainName::Component(name->stringValue)) {
    QN_LOG_ERROR("(QNHandleCreateFolder) name is not a plain folder name.");
    SendError(kQNErrorInvalidRequest);
    return false;
  }
  name_ = name->stringValue;
  auto parent = parser.node("parentId");
  if (!parent || parent->type != JSON::JSONNodeTypeInt) {
    QN_LOG_ERROR("(QNHandleCreateFolder) parentId is missing from JSON.");
    SendError(kQNErrorInvalidRequest);
    return false;
  }
  parent_id_ = static_cast<std::uint64_t>(parent->intValue);
  return true;
}

// Creates name_ inside the parent. The name is looked for before the folder is made, and a name
// that turns up between the two steps is still caught by the EEXIST of MakeFolder; both give the
// client the same error.
std::string QNHandleCreateFolder::CreateNew(bool& error) {
  const std::string parent = GetFolderPath(parent_id_);
  if (parent.empty()) {
    QN_LOG_ERROR("Invalid parentId");
    error = true;
    SendErrorResponse(kQNErrorResourceNotFound, "Resource not found");
    return {};
  }
  const std::string target = JoinPath(parent, name_);
  const QNFolder folder = QNFolder::Open(parent);
  if (folder.valid() && Taken(folder, name_)) {
    QN_LOG_ERROR("Directory already exists");
    error = true;
    SendErrorResponse(kQNErrorDestinationExists, "Destination file already exists");
    return {};
  }
  if (!folder.valid() || !folder.MakeFolder(name_, kCreatedFolderMode)) {
    // Saved at once, because logging or sending a reply may overwrite errno. EEXIST means the name
    // is taken; any other error number is reported to the client as a parent that was not found.
    const int failure = errno;
    error = true;
    if (failure == EEXIST) {
      QN_LOG_ERROR("Failed to create directory " << QNLogText(QuotedPath(target)) << ". Folder already exists?");
      SendErrorResponse(kQNErrorDestinationExists, "Destination file already exists");
    } else {
      QN_LOG_ERROR("Cannot create directory " << QNLogText(target) << ". Error: " << ErrnoText(failure));
      SendErrorResponse(kQNErrorParentNotFound, "Parent not found");
    }
    return {};
  }
  // mkdir's mode passes through the process's mask; a share is open to all.
  // Set through the new folder's own descriptor: a link put in its place
  // meanwhile is not followed, so nothing else is opened up.
  if (!folder.SetFolderMode(name_, kCreatedFolderMode)) {
    QN_LOG_WARN("Cannot set the permissions of " << QNLogText(QuotedPath(target)) << ": " << ErrnoText(errno));
  }
  return kOk;
}

// Takes the source apart into its containing folder and its last name, then renames from one
// opened folder to the other. With a source of /share/a/old, a parent of /share/b and the name
// new, old in /share/a becomes new in /share/b. The same parent gives a plain rename.
std::string QNHandleCreateFolder::RenameOrMove(bool& error) {
  const std::string source = GetFolderPath(resource_id_);
  const std::string parent = GetFolderPath(parent_id_);
  if (source.empty() || parent.empty()) {
    QN_LOG_ERROR("Invalid resourceId or parentId");
    error = true;
    SendErrorResponse(kQNErrorResourceNotFound, "Resource not found");
    return {};
  }
  const std::string destination = JoinPath(parent, name_);
  const std::filesystem::path sourcePath(source);
  const std::string sourceName = sourcePath.filename().string();
  const QNFolder from = QNFolder::Open(sourcePath.parent_path().string());
  if (!from.valid() || !from.Exists(sourceName)) {
    QN_LOG_ERROR("Source path " << QNLogText(QuotedPath(source)) << " does not exist");
    error = true;
    SendErrorResponse(kQNErrorResourceNotFound, "Resource not found");
    return {};
  }
  // Refused here and again by the rename itself: an empty folder that
  // appears in between would otherwise be replaced. Both ends go through
  // their folders' descriptors: a folder swapped for a link meanwhile does
  // not send the move elsewhere.
  const QNFolder to = QNFolder::Open(parent);
  // Evaluated from left to right, so errno is read right after the failed open, and the rename
  // runs only when the name is free. Keeping both name and parent unchanged also ends in EEXIST,
  // since the folder finds itself there.
  const int failure = !to.valid() ? errno : Taken(to, name_) ? EEXIST : RenameNoReplace(from, sourceName, to, name_);
  if (failure == EEXIST) {
    QN_LOG_ERROR("Destination path " << QNLogText(QuotedPath(destination)) << " already exists");
    error = true;
    SendErrorResponse(kQNErrorDestinationExists, "Destination file already exists");
    return {};
  }
  if (failure != 0) {
    QN_LOG_ERROR("Cannot rename directory " << QNLogText(source) << " to " << QNLogText(destination)
                                            << ". Error: " << ErrnoText(failure));
    error = true;
    SendErrorResponse(kQNErrorFileSystem, "Error renaming folder");
    return {};
  }
  return kOk;
}

std::string QNHandleCreateFolder::CreateFolder(bool& error) {
  error = false;
  return resource_id_ == 0 ? CreateNew(error) : RenameOrMove(error);
}

void QNHandleCreateFolder::SendReply(const std::string& text) {
  switch (SendSignedJsonReply(kQNMsgCreateFolderResponse, text)) {
    case ReplyResult::kFrameFailed:
      QN_LOG_ERROR("Error sending CreateFolder reply");
      return;
    case ReplyResult::kSignatureFailed:
      QN_LOG_ERROR("(QNHandleCreateFolder) error sending CreateFolder signature");
      return;
    case ReplyResult::kSent:
      QN_LOG_INFO("Replied to CreateFolder");
      return;
  }
}

// Returns false only when ParseMsg does not accept the frame; a refused or failed request still
// returns true, because its frame has been dealt with.
bool QNHandleCreateFolder::ProcessRequest(QNMsgServerBase* frame, unsigned size, unsigned& consumed) {
  if (!ParseMsg(frame, size, consumed)) {
    return false;
  }
  QNConnectionBreak connectionBreak(*this);
  QN_LOG_INFO("Processing QNHandleCreateFolder request.");
  if (!ReadRequest(frame)) {
    return true;
  }
  bool error = false;
  const std::string text = CreateFolder(error);
  QN_LOG_DEBUG("(QNHandleCreateFolder) sending JSON: " << text);
  // The error reply has already gone out from CreateNew or RenameOrMove, so a second answer must
  // not follow.
  if (error) {
    QN_LOG_ERROR("(QNHandleCreateFolder) Error creating/renaming folder");
    return true;
  }
  SendReply(text);
  return true;
}
