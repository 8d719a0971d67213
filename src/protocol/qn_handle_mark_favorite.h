#pragma once
// QNHandleMarkFavorite: the mark-favourite request 0xCC. The first object of
// the request's "res" array names a resource ("id") and the flag
// ("isFavorite"); the handler stores the flag in t_resources and answers with
// the signed JSON reply {"stat":"ok"} or {"stat":"failed"}. Requests and
// replies are signed with the account's salt.
//
// Threads: the connection's read thread only. The update runs under the
// library lock held exclusively; as a change of t_resources it raises the
// library's update event like any other write.

#include <cstdint>
#include <memory>
#include <string>

#include "protocol/qn_handle_json.h"

class QNHandleMarkFavorite : public QNHandleJSON {
 public:
  class QNHandleMarkFavoriteCreator : public QNHandleAbstractCreator {
   public:
    std::unique_ptr<QNHandleAbstract> new_inst() const override { return std::make_unique<QNHandleMarkFavorite>(); }
  };

  static const char* const kUpdateSql;

  QNHandleMarkFavorite();
  ~QNHandleMarkFavorite() override;

  bool ValidateRequestSignature(QNMsgServerBase* frame, QNMsgSignature* signature) override;
  bool ProcessRequest(QNMsgServerBase* frame, unsigned size, unsigned& consumed) override;
  bool ParseMsg(QNMsgServerBase* frame, unsigned size, unsigned& consumed) override;

  // True when the flag was stored; an id that names no row changes nothing
  // and still counts as stored.
  static bool UpdateFavoriteResource(std::uint64_t resourceId, int flag);

 private:
  QNMsgSignature* signature_ = nullptr;
};
