#pragma once
// QNMessageDispatcher: the per-connection router of the client protocol. It
// reads the type of the frame at the start of the connection's buffer,
// creates the connection's handler for that type on its first frame (from
// the creator table), wires it to the connection and passes the frame on. A
// type nobody serves closes the connection, so unknown bytes never pile up.
//
// Threads: lives inside its connection and runs only on that connection's
// read thread; takes no locks. Destroying it destroys every handler.

#include <map>
#include <memory>

#include "protocol/qn_handle_abstract.h"
#include "protocol/qn_msg_base.h"
#include "protocol/qn_protocol_settings.h"

class QNTCPConnection;

class QNMessageDispatcher {
 public:
  // Every handler it makes gets a copy of the settings.
  explicit QNMessageDispatcher(QNTCPConnection* connection, const QNProtocolSettings& settings = QNProtocolSettings());
  QNMessageDispatcher(const QNMessageDispatcher&) = delete;
  QNMessageDispatcher& operator=(const QNMessageDispatcher&) = delete;
  virtual ~QNMessageDispatcher();

  // false: incomplete (read more) or a type not served (connection closed);
  // true: handled, with consumed set by the handler.
  bool ProcessMsg(QNMsgServerBase* frame, unsigned size, unsigned& consumed);

  std::size_t handler_count() const { return handlers_.size(); }

 private:
  std::shared_ptr<QNHandleAbstract> HandlerFor(int type);

  QNTCPConnection* connection_;
  const QNProtocolSettings settings_;
  std::map<int, std::shared_ptr<QNHandleAbstract::QNHandleAbstractCreator>> creators_;
  std::map<int, std::shared_ptr<QNHandleAbstract>> handlers_;
};
