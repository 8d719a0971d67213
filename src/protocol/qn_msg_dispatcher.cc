/*
 * Routes each frame to a handler picked by its type byte. The constructor fills a table of
 * creators, HandlerFor turns an entry into a wired handler on demand, and ProcessMsg leaves the
 * frame's parsing and the consumed count to that handler. Handlers stay in a map, so a later frame
 * of the same type meets the same object.
 */
#include "protocol/qn_msg_dispatcher.h"

#include <vector>

#include "common/qn_logger.h"
#include "net/qn_tcp_connection.h"
#include "protocol/qn_handle_create_folder.h"
#include "protocol/qn_handle_get_file.h"
#include "protocol/qn_handle_get_resources.h"
#include "protocol/qn_handle_get_thumbnail.h"
#include "protocol/qn_handle_mark_favorite.h"
#include "protocol/qn_handle_ping.h"
#include "protocol/qn_handle_set_file.h"
#include "protocol/qn_handle_tn_2_tn.h"

QNMessageDispatcher::QNMessageDispatcher(QNTCPConnection* connection, const QNProtocolSettings& settings)
    : connection_(connection), settings_(settings) {
  // One creator per request type; the handlers of the other request types
  // join this table as they are built.
  creators_[kQNMsgPing] = std::make_shared<QNHandlePing::QNHandlePingCreator>();
  creators_[kQNMsgGetResources] = std::make_shared<QNHandleGetResources::QNHandleGetResourcesCreator>();
  creators_[kQNMsgGetFile] = std::make_shared<QNHandleGetFile::QNHandleGetFileCreator>();
  creators_[kQNMsgMarkFavorites] = std::make_shared<QNHandleMarkFavorite::QNHandleMarkFavoriteCreator>();
  creators_[kQNMsgGetThumbnail] = std::make_shared<QNHandleGetThumbnail::QNHandleGetThumbnailCreator>();
  creators_[kQNMsgSetFile] = std::make_shared<QNHandleSetFile::QNHandleSetFileCreator>();
  creators_[kQNMsgSetFileSK] = std::make_shared<QNHandleSetFile::QNHandleSetFileCreator>();
  creators_[kQNMsgCreateFolder] = std::make_shared<QNHandleCreateFolder::QNHandleCreateFolderCreator>();
  creators_[kQNMsgTN2TNTransfer] = std::make_shared<QNHandleTN2TNTransfer::QNHandleTN2TNTransferCreator>();
}

QNMessageDispatcher::~QNMessageDispatcher() = default;

std::shared_ptr<QNHandleAbstract> QNMessageDispatcher::HandlerFor(int type) {
  if (auto found = handlers_.find(type); found != handlers_.end()) {
    return found->second;
  }
  // A type without a creator is served only once a handler has claimed it below. A chunk 0xC8 with
  // no such claim yields null, and ProcessMsg closes the connection.
  auto creator = creators_.find(type);
  if (creator == creators_.end()) {
    return nullptr;
  }
  std::shared_ptr<QNHandleAbstract> handler = creator->second->new_inst();
  QNTCPConnection* connection = connection_;
  // The callbacks keep the raw connection pointer, so the connection must outlive the handler.
  handler->Wire([connection](const void* data, unsigned len) { return connection->SendData(data, len); },
                [connection] { return connection->CloseConnection(); },
                [connection](bool on) { return connection->UseDbVersion(on); });
  handler->OnSignatureVerified([connection] { connection->MarkSigned(); });
  handler->UseSettings(settings_);
  handlers_[type] = handler;
  std::vector<int> followUps;
  handler->AditionalHandlers(followUps);
  // Sharing one object lets follow-up frames reach the state of the request that began the
  // exchange. Assignment replaces an earlier entry, so if two handlers claim the same type, the
  // one created last gets it.
  for (int followUp : followUps) {
    handlers_[followUp] = handler;
  }
  return handler;
}

bool QNMessageDispatcher::ProcessMsg(QNMsgServerBase* frame, unsigned size, unsigned& consumed) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(frame);
  // The 10-byte version prefix moves the type from index 0 to 10, so the buffer must already hold
  // 11 bytes with the prefix, or 1 without. Unsigned bytes keep 0xC0 as 192, matching the map
  // keys.
  const int type = connection_->use_db_version() ? bytes[10] : bytes[0];
  std::shared_ptr<QNHandleAbstract> handler = HandlerFor(type);
  if (!handler) {
    QN_LOG_ERROR("Message type " << type << " not supported.");
    consumed = 0;
    connection_->CloseConnection();
    return false;
  }
  return handler->ProcessRequest(frame, size, consumed);
}
