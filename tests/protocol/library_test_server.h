#pragma once
// A client-protocol TLS server for the library handler tests: real TLS
// sockets and real message connections (the daemon's receive framing), whose
// frames go to the library handlers through a routing table of this test,
// wired to the connection exactly as the daemon's dispatcher wires its
// handlers. It lets the handlers be tested whatever the dispatcher's own
// table names; the test "DaemonServerRoutesTheLibraryRequests" checks the
// daemon's server itself.

#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "net/qn_tcp_connection.h"
#include "net/tcp_ssl_socket.h"
#include "protocol/qn_handle_abstract.h"
#include "protocol/qn_handle_get_file.h"
#include "protocol/qn_handle_get_resources.h"
#include "protocol/qn_handle_get_thumbnail.h"
#include "protocol/qn_handle_mark_favorite.h"

namespace qn_proto_test {

class LibraryTestConnection : public QNTCPConnection {
 public:
  LibraryTestConnection(std::shared_ptr<QNSSLSocket> socket, std::uint64_t maxFrameSize)
      : QNTCPConnection(std::move(socket), maxFrameSize) {}
  ~LibraryTestConnection() override { ShutdownSocket(); }

  bool HandleReadData(QNMsgServerBase* frame, unsigned size, unsigned& consumed) override {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(frame);
    const int type = use_db_version() ? bytes[10] : bytes[0];
    std::shared_ptr<QNHandleAbstract>& handler = handlers_[type];
    if (!handler) {
      handler = Create(type);
      if (!handler) {
        consumed = 0;
        CloseConnection();
        return false;
      }
      handler->Wire([this](const void* data, unsigned len) { return SendData(data, len); },
                    [this] { return CloseConnection(); }, [this](bool on) { return UseDbVersion(on); });
    }
    return handler->ProcessRequest(frame, size, consumed);
  }

 private:
  static std::shared_ptr<QNHandleAbstract> Create(int type) {
    switch (type) {
      case 0xC1:
        return QNHandleGetResources::QNHandleGetResourcesCreator().new_inst();
      case 0xC3:
        return QNHandleGetFile::QNHandleGetFileCreator().new_inst();
      case 0xCC:
        return QNHandleMarkFavorite::QNHandleMarkFavoriteCreator().new_inst();
      case 0xCD:
        return QNHandleGetThumbnail::QNHandleGetThumbnailCreator().new_inst();
      default:
        return nullptr;
    }
  }

  std::map<int, std::shared_ptr<QNHandleAbstract>> handlers_;
};

class LibraryTestServer : public QNSSLServer {
 public:
  explicit LibraryTestServer(const QNTransportSettings& settings) : QNSSLServer(settings) {}
  ~LibraryTestServer() override {
    Stop();
    std::list<std::shared_ptr<QNTCPConnection>> open;
    {
      std::lock_guard lock(mutex_);
      open.swap(connections_);
    }
    for (const auto& connection : open) connection->CloseConnection();
  }

  void OnNewSocket(std::shared_ptr<QNSSLSocket> socket) override {
    auto connection = std::make_shared<LibraryTestConnection>(std::move(socket), settings().max_frame_size);
    connection->set_on_terminate_callback([this](std::shared_ptr<QNTCPConnection> ended) {
      std::shared_ptr<QNTCPConnection> removed;
      std::lock_guard lock(mutex_);
      for (auto it = connections_.begin(); it != connections_.end(); ++it) {
        if (*it == ended) {
          removed = std::move(*it);
          connections_.erase(it);
          break;
        }
      }
    });
    std::lock_guard lock(mutex_);
    connections_.push_back(std::move(connection));
  }

 private:
  std::mutex mutex_;
  std::list<std::shared_ptr<QNTCPConnection>> connections_;
};

}  // namespace qn_proto_test
