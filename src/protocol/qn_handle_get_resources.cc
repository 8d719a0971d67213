/*
 * Sends the library's changes, or the content of one shared folder, as a series of JSON packets.
 * ProcessRequest loops: BuildResponse reads up to ipp rows above a cursor, the text goes to a
 * packet sender that calls SendPacket, and the highest key read becomes the next cursor until -1
 * says nothing is left. Whether a folder id and key came with the request selects the SQL, the
 * meaning of the cursor (revision id or row id) and the error code. ReadRequest must have set both
 * before the loop starts.
 */
#include "protocol/qn_handle_get_resources.h"

#include <utility>

#include "common/json_node.h"
#include "common/json_parser.h"
#include "common/qn_constants.h"
#include "common/qn_logger.h"
#include "common/qn_service_registry.h"
#include "common/qn_timer.h"
#include "library/qn_database_service.h"
#include "library/qn_db_utils.h"
#include "library/qn_library_lock.h"
#include "library/qn_result_set.h"
#include "library/qn_scanning_service.h"
#include "library/qn_sql_statement.h"
#include "protocol/qn_get_resources_data.h"
#include "protocol/qn_listing_writer.h"
#include "protocol/qn_packet_sender.h"
#include "protocol/qn_request_frame.h"
#include "protocol/qn_shared_key_check.h"

// The three listing statements select the same 23 columns in the same order because one ReadRow
// reads them all, so a column changed here must change in the other two. The left join keeps
// revisions whose resource row no longer exists. Ascending order with > and LIMIT lets the last id
// of one packet serve as the cursor for the next.
const char* const QNHandleGetResources::kListingSql =
    "SELECT rev.resourceId, parentId, isFavorite, lastModified, path, type,     size, libType, mdtitle, mdYear, "
    "mdGenre,     mdDuration, mdArtist, mdAlbum, mdAlbumArtist, mdTrack,     mdDescription, mdRating, "
    "rev.revisionId, goodMetadata, modificationTypeId, rootFolder, mdTaken FROM     't_revisions' rev LEFT JOIN "
    "    't_resources' res ON rev.resourceId = res.id WHERE rev.revisionId > ? ORDER BY rev.revisionId ASC LIMIT ?";

// The extra test reads columns of t_resources, which are null for a revision without a resource
// row, so such revisions are not listed here.
const char* const QNHandleGetResources::kMediaAppListingSql =
    "SELECT rev.resourceId, parentId, isFavorite, lastModified, path, type,     size, libType, mdtitle, mdYear, "
    "mdGenre,     mdDuration, mdArtist, mdAlbum, mdAlbumArtist, mdTrack,     mdDescription, mdRating, "
    "rev.revisionId, goodMetadata, modificationTypeId, rootFolder, mdTaken FROM     't_revisions' rev LEFT JOIN "
    "    't_resources' res ON rev.resourceId = res.id WHERE rev.revisionId > ? AND ( libType = 8 OR type='d' )"
    "ORDER BY rev.revisionId ASC LIMIT ?";

const char* const QNHandleGetResources::kLastIdSql = "SELECT value FROM t_sequences WHERE name = ?";

// A shared folder's own row and every row below it, paged by the row id of
// t_resources (every row has one, and new rows get larger ones). The path
// test is a byte range ([?2, ?3), see SubtreeRange) under the column's BINARY
// collation, so no byte of a folder name acts as a wildcard. A resource's
// newest revision gives its modification type.
const char* const QNHandleGetResources::kShareListingSql =
    "SELECT res.id, res.parentId, res.isFavorite, res.lastModified, res.path, res.type, res.size, res.libType, "
    "res.mdtitle, res.mdYear, res.mdGenre, res.mdDuration, res.mdArtist, res.mdAlbum, res.mdAlbumArtist, "
    "res.mdTrack, res.mdDescription, res.mdRating, res.ROWID, res.goodMetadata, "
    "(SELECT rev.modificationTypeId FROM t_revisions rev WHERE rev.resourceId = res.id "
    "ORDER BY rev.revisionId DESC LIMIT 1), res.rootFolder, res.mdTaken FROM t_resources res "
    "WHERE (res.id = ?1 OR (res.path >= ?2 AND res.path < ?3)) AND res.ROWID > ?4 ORDER BY res.ROWID ASC LIMIT ?5";

// Uses the row test of the share listing without the cursor, so its result is the last key that
// listing can reach. max over no rows still yields one row, holding null.
const char* const QNHandleGetResources::kShareLastIdSql =
    "SELECT max(ROWID) FROM t_resources WHERE id = ?1 OR (path >= ?2 AND path < ?3)";

namespace {

constexpr QNHandleAbstract::AdmissionLog kAdmission{
    .handler = "QNHandleGetResources",
    .signature_refused_end = ".",
    .version_refusal_sent = "Responded with error message to get resources request"};

std::string FailedDocumentText() {
  QNGetResourcesData document;
  document.set_stat("failed");
  return document.ToJsonString();
}

void CorrectStoredLastId() {
  auto scanner = QNServiceRegistry::RetriveService<QNScanningService>(QNScanningService::kName);
  if (!scanner) {
    QN_LOG_ERROR("Scanning service unavailable, cannot correct last modification id");
    return;
  }
  scanner->CorrectLastModificationId();
  QN_LOG_DEBUG("Corrected last modification id");
}

}  // namespace

QNHandleGetResources::QNHandleGetResources() = default;
QNHandleGetResources::~QNHandleGetResources() = default;

bool QNHandleGetResources::isMediaAppClient(unsigned char clientType) {
  return clientType == kQNClientTypeAndroidMusic || clientType == kQNClientTypeiPhoneMusic ||
         clientType == kQNClientTypeiPadMusic;
}

std::string QNHandleGetResources::SignatureSalt() const {
  return secret_key_.empty() ? QNHandleJSON::SignatureSalt() : secret_key_;
}

bool QNHandleGetResources::ParseMsg(QNMsgServerBase* frame, unsigned size, unsigned& consumed) {
  return QNRequestFrame::ParseJson(frame, size, consumed, signature_);
}

bool QNHandleGetResources::ValidateRequestSignature(QNMsgServerBase* frame, QNMsgSignature* signature) {
  InitSignatureBase(signature->client_type, kQNMsgGetResources, frame->length(), frame->DbVersionForSignature());
  AddSignatureBaseParameter(QNRequestFrame::PayloadText(frame));
  return MatchesReceivedSignature(signature);
}

// '0' is the byte after '/', so /share/a gives the range from /share/a/ up to but not including
// /share/a0. That takes in /share/a/b and leaves out /share/ab and /share/a-b. The folder's own
// path lies outside too, which is why the queries match its id separately.
std::pair<std::string, std::string> QNHandleGetResources::SubtreeRange(const std::string& folderPath) {
  std::string low = folderPath;
  if (low.empty() || low.back() != '/') {
    low.push_back('/');
  }
  std::string high = low;
  high.back() = '/' + 1;
  return {low, high};
}

// Reads one packet. lmid is the last id there is and highest the last one read; while lmid is
// larger, highest becomes the next cursor. A stored sequence of 51 gives lmid 50, so with 20 items
// a packet and consecutive ids from 1 the cursors are 0, 20 and 40, and the third packet returns
// -1. rowCount is written only on success.
std::string QNHandleGetResources::BuildResponse(std::int64_t modificationId, std::int64_t itemsPerPacket,
                                                std::int64_t& nextModificationId, int& rowCount, bool& error) {
  // Preset to failure, so each early return below reports an error without setting anything.
  nextModificationId = -1;
  error = true;
  auto service = QNServiceRegistry::RetriveService<QNDatabaseService>(QNDatabaseService::kName);
  if (!service) {
    QN_LOG_ERROR("Database service unavailable.");
    return FailedDocumentText();
  }
  std::pair<std::string, std::string> subtree;
  // Looked up for each packet, so a shared folder that disappears between two packets ends the
  // listing with an error.
  if (share_mode()) {
    folder_path_ = GetFileFromId(static_cast<std::uint64_t>(folder_id_));
    if (folder_path_.empty()) {
      QN_LOG_ERROR("GetResourcesHandler: folder not found, nothing to send back (invalid share?)");
      return FailedDocumentText();
    }
    subtree = SubtreeRange(folder_path_);
  }

  QNSqlStatement lastId(service);
  if (!lastId.Prepare(share_mode() ? kShareLastIdSql : kLastIdSql)) {
    QN_LOG_ERROR("Could not prepare select lmid statement.");
    return FailedDocumentText();
  }
  QNSqlStatement listing(service);
  const char* listingSql =
      share_mode() ? kShareListingSql : (isMediaAppClient(client_type_) ? kMediaAppListingSql : kListingSql);
  if (!listing.Prepare(listingSql)) {
    QN_LOG_ERROR("Could not prepare select updates statement.");
    return FailedDocumentText();
  }
  if (share_mode()) {
    for (QNSqlStatement* statement : {&lastId, &listing}) {
      statement->BindInt64(1, folder_id_);
      statement->BindText(2, subtree.first);
      statement->BindText(3, subtree.second);
    }
    listing.BindInt64(4, modificationId);
    listing.BindInt64(5, itemsPerPacket);
  } else {
    lastId.BindText(1, kSequenceName);
    listing.BindInt64(1, modificationId);
    listing.BindInt64(2, itemsPerPacket);
  }

  // One hold spans both queries and the reading of the rows, so the last id and the rows cannot be
  // separated by a writer that takes the lock exclusively.
  QNLibraryLock hold(*service, QNLibraryLock::kShared);
  bool queryError = true;
  std::shared_ptr<QNResultSet> lastIdRow = lastId.ExecuteQuery(&queryError);
  if (queryError || !lastIdRow->HasData()) {
    QN_LOG_ERROR("Could not execute select lmid statement.");
    return FailedDocumentText();
  }
  long long lmid = 0;
  if (!lastIdRow->GetInt64Value(0, &lmid)) {
    lmid = 0;
  }
  // The sequence keeps the id that comes next; a share's key is exact.
  if (!share_mode() && lmid > 0) {
    --lmid;
  }
  lastIdRow.reset();
  (void)lastId.ResetAll();

  QNTimer timer;
  std::shared_ptr<QNResultSet> rows = listing.ExecuteQuery(&queryError);
  if (queryError) {
    QN_LOG_ERROR("Could not execute select updates statement.");
    return FailedDocumentText();
  }
  QNListingWriter document;
  QNGetResourcesData::QNResource resource;
  std::int64_t highest = modificationId;
  int count = 0;
  for (; rows->HasData(); rows->NextData()) {
    QNGetResourcesData::ReadRow(*rows, share_mode() ? folder_id_ : 0, resource);
    if (resource.mid > highest) {
      highest = resource.mid;
    }
    document.AddResource(resource);
    ++count;
  }
  rows.reset();
  (void)listing.ResetAll();
  hold.unlock();

  // Rows may be ahead of the stored sequence: with lmid 40 and a last row of 45, 45 is reported
  // and the stored value corrected. A share's key is a row id, so the stored sequence is left
  // alone there.
  if (lmid < highest) {
    lmid = highest;
    if (!share_mode()) {
      CorrectStoredLastId();
    }
  }
  // No row above the cursor means the listing is done, even if lmid is higher, as when the media
  // filter drops the last revisions. With a cursor of 40 and lmid 50 the packet reports 40 with 0
  // left, rather than 10 that never arrive.
  if (count == 0) {
    lmid = highest;
  }
  error = false;
  std::string text = document.Finish(lmid, highest, lmid - highest, kQNRecentDefaultCount, "ok");
  nextModificationId = lmid > highest ? highest : -1;
  rowCount = count;
  const std::string took = timer.get_duration();
  QN_LOG_INFO("Reading resource batch and building JSON took: " << took.substr(0, took.find(' ')) << " s.");
  return text;
}

bool QNHandleGetResources::ReadRequest(QNMsgServerBase* frame, std::int64_t& modificationId,
                                       std::int64_t& itemsPerPacket) {
  JSON::JSONParser parser;
  if (parser.parse(reinterpret_cast<const char*>(frame->payload()), frame->length()) != JSON::JSONParser::kParseOk) {
    QN_LOG_ERROR("(QNHandleGetResources) invalid JSON input.");
    SendError(kQNErrorInvalidRequest);
    return false;
  }
  if (auto folder = parser.node("folderID"); folder && folder->type == JSON::JSONNodeTypeInt) {
    folder_id_ = folder->intValue;
  }
  if (auto key = parser.node("secretKey"); key && key->type == JSON::JSONNodeTypeString) {
    secret_key_ = key->stringValue;
  }
  // Each side is true when its part is present, so the request is refused when exactly one is. A
  // folderID of 0 and an empty key count as absent.
  if ((folder_id_ != 0) != !secret_key_.empty()) {
    QN_LOG_ERROR("GetResourcesHandler: folder id and secret must either both be present or both not");
    SendError(kQNErrorFolderKeyMismatch);
    return false;
  }
  if (!AdmitSignature(frame, signature_, kAdmission)) {
    return false;
  }
  std::string recipient;
  if (!secret_key_.empty() && !QNSharedKeyCheck::Accepted(secret_key_, 0, recipient)) {
    QN_LOG_ERROR("GetResourcesHandler: passphrase validation failed");
    SendError(kQNErrorSharedKeyRejected);
    return false;
  }
  auto mid = parser.node("mid");
  if (!mid || mid->type != JSON::JSONNodeTypeInt) {
    QN_LOG_ERROR("(QNHandleGetResources) modification id is missing from JSON.");
    return false;
  }
  auto ipp = parser.node("ipp");
  if (!ipp || ipp->type != JSON::JSONNodeTypeInt) {
    QN_LOG_ERROR("(QNHandleGetResources) items per packet is missing from JSON.");
    return false;
  }
  // A share is paged by row id, so the client's mid is dropped and the listing starts at the
  // beginning; mid has to be present all the same.
  modificationId = share_mode() ? 0 : mid->intValue;
  itemsPerPacket = ipp->intValue;
  return true;
}

// Can run while BuildResponse prepares the next packet, so neither may write what the other reads.
// BuildResponse writes one member, folder_path_, which is not used here.
bool QNHandleGetResources::SendPacket(const std::string& text) {
  switch (SendSignedJsonReply(kQNMsgGetResourcesResponse, text)) {
    case ReplyResult::kFrameFailed:
      QN_LOG_ERROR("error sending resources reply");
      return false;
    case ReplyResult::kSignatureFailed:
      QN_LOG_ERROR("(QNHandleGetResources) error sending resources signature");
      return false;
    case ReplyResult::kSent:
      break;
  }
  QN_LOG_INFO("replied to get resources");
  return true;
}

bool QNHandleGetResources::ProcessRequest(QNMsgServerBase* frame, unsigned size, unsigned& consumed) {
  if (!ParseMsg(frame, size, consumed)) {
    return false;
  }
  QNConnectionBreak connectionBreak(*this);
  QN_LOG_INFO("Processing get resources.");
  if (!AdmitDatabaseVersion(frame, kAdmission)) {
    return true;
  }
  client_type_ = signature_->client_type;
  // Cleared because ReadRequest assigns them only when the JSON has them; a value left from an
  // earlier request would otherwise count as sent.
  folder_id_ = 0;
  secret_key_.clear();
  std::int64_t modificationId = 0;
  std::int64_t itemsPerPacket = 0;
  if (!ReadRequest(frame, modificationId, itemsPerPacket)) {
    return true;
  }
  QN_LOG_DEBUG("Received mid [" << modificationId << "] ipp [" << itemsPerPacket << "]");

  int packets = 0;
  std::int64_t items = 0;
  // Each packet is read from the library while the one before goes out.
  QNPacketSender sender([this](const std::string& packet) { return SendPacket(packet); }, settings().thread_stack_size);
  for (;;) {
    int rowCount = 0;
    bool error = true;
    std::int64_t next = -1;
    std::string text = BuildResponse(modificationId, itemsPerPacket, next, rowCount, error);
    if (error) {
      QN_LOG_ERROR("Error processing request. Database error or resource not found: " << text);
      // The packets already built go out first.
      if (sender.Finish()) {
        SendError(share_mode() ? kQNErrorResourceNotFound : kQNErrorListingFailed);
      }
      return true;
    }
    ++packets;
    QN_LOG_DEBUG("Packet " << packets << " has " << rowCount << " items.");
    if (!sender.Post(std::move(text))) {
      return true;
    }
    items += rowCount;
    // The packet is posted before this test, so a client with nothing new still gets one empty
    // document.
    if (rowCount == 0 || next == -1) {
      break;
    }
    // Each row's key is above the old cursor and this point needs at least one row, so the cursor
    // grows every round and no row is read twice.
    modificationId = next;
  }
  if (!sender.Finish()) {
    return true;
  }
  QN_LOG_DEBUG("Sent " << packets << " packets with a total of " << items << " items");
  QN_LOG_DEBUG("");
  return true;
}
