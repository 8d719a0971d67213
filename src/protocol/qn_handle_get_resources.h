#pragma once
// QNHandleGetResources: the get-resources request 0xC1. A client names the
// last modification id it knows ("mid") and a packet size ("ipp"); the
// handler answers with signed 0xC2 packets, each a listing document
// (QNGetResourcesData) of the revisions after the previous packet, until the
// client is up to date. Three modes: the own library, a media-app client
// (client types 6-8: music files and folders only), and a shared folder
// ("folderID" with "secretKey": that folder's subtree, checked with the
// cloud, signed with the key as salt).
//
// Threads: the connection's read thread reads the request and builds the
// packets; while it builds one, the request's sender thread
// (QNPacketSender) signs and writes the one before, touching only the
// signing state. Each packet holds the library lock shared from its last-id
// query to the end of its rows, and releases it between packets; its
// statements are compiled before the lock is taken.
//
// Guarantees: the shared folder's subtree is found by comparing path bytes
// (a range on the path), never with LIKE, so "%" and "_" in folder names
// match only themselves; a shared key of another length than 32 is refused
// (104) without a cloud call; every packet of a listing ends with a larger
// paging key than the one before, so a listing always ends.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "protocol/qn_handle_json.h"

class QNDatabaseService;
class QNSqlStatement;

class QNHandleGetResources : public QNHandleJSON {
 public:
  class QNHandleGetResourcesCreator : public QNHandleAbstractCreator {
   public:
    std::unique_ptr<QNHandleAbstract> new_inst() const override { return std::make_unique<QNHandleGetResources>(); }
  };

  static const char* const kListingSql;
  static const char* const kMediaAppListingSql;
  static const char* const kLastIdSql;
  static const char* const kShareListingSql;
  static const char* const kShareLastIdSql;
  static inline const std::string kSequenceName = "t_resources_version";

  QNHandleGetResources();
  ~QNHandleGetResources() override;

  bool ValidateRequestSignature(QNMsgServerBase* frame, QNMsgSignature* signature) override;
  // The shared key when the request carries one, else the account's salt.
  std::string SignatureSalt() const override;
  bool ProcessRequest(QNMsgServerBase* frame, unsigned size, unsigned& consumed) override;
  bool ParseMsg(QNMsgServerBase* frame, unsigned size, unsigned& consumed) override;

  static bool isMediaAppClient(unsigned char clientType);

  // One packet starting after modification id `modificationId`, at most
  // `itemsPerPacket` rows (a negative count sets no bound). error is false
  // only for a complete packet; nextModificationId is -1 when the listing
  // ends with it.
  std::string BuildResponse(std::int64_t modificationId, std::int64_t itemsPerPacket, std::int64_t& nextModificationId,
                            int& rowCount, bool& error);

  // The byte range [low, high) of the paths strictly inside a folder: low is
  // the folder's path with one trailing "/", high the same with that "/"
  // raised to "0", its successor byte.
  static std::pair<std::string, std::string> SubtreeRange(const std::string& folderPath);

 private:
  bool ReadRequest(QNMsgServerBase* frame, std::int64_t& modificationId, std::int64_t& itemsPerPacket);
  bool SendPacket(const std::string& text);
  bool share_mode() const { return folder_id_ != 0; }

  QNMsgSignature* signature_ = nullptr;
  std::string secret_key_;
  std::int64_t folder_id_ = 0;
  unsigned char client_type_ = 0;
  // Share mode: the shared folder's path, looked up once per request.
  std::string folder_path_;
};
