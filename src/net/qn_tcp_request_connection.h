#pragma once
// QNTCPRequestConnection: the client side of an outgoing request to another
// server. Its frames are handled by a function its owner gives at
// construction (same contract as HandleReadData); everything else is
// QNTCPConnection's. Threads as in QNTCPConnection.

#include <functional>
#include <memory>

#include "net/qn_tcp_connection.h"

class QNTCPRequestConnection : public QNTCPConnection {
 public:
  using FrameHandler = std::function<bool(QNMsgServerBase* frame, unsigned size, unsigned& consumed)>;

  QNTCPRequestConnection(std::shared_ptr<QNSSLSocket> socket, FrameHandler handler,
                         std::uint64_t maxFrameSize = kQNDefaultMaxFrameSize);
  ~QNTCPRequestConnection() override;

  bool HandleReadData(QNMsgServerBase* frame, unsigned size, unsigned& consumed) override;

 private:
  FrameHandler handler_;
};
