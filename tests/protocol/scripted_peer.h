#pragma once
// Another server of the account, scripted: a TLS listener on loopback that
// records what each connection sends and, once a whole request (its first
// `request_size` bytes) is in, writes its reply pieces, one write each with
// a short pause between them so that they arrive in separate reads. An
// empty script is a peer that accepts and never answers.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/tcp_ssl_socket.h"
#include "protocol/qn_test_client.h"

namespace qn_test {

class ScriptedPeer : public QNSSLServer {
 public:
  ScriptedPeer(const QNTransportSettings& settings, std::size_t requestSize, std::vector<Bytes> script)
      : QNSSLServer(settings), request_size_(requestSize), script_(std::move(script)) {}
  ~ScriptedPeer() override {
    Stop();
    std::vector<std::shared_ptr<QNSSLSocket>> sockets;
    {
      std::lock_guard lock(mutex_);
      sockets.swap(sockets_);
    }
    for (auto& socket : sockets) socket->Close();
  }

  void OnNewSocket(std::shared_ptr<QNSSLSocket> socket) override {
    auto state = std::make_shared<Connection>();
    socket->OnDataRead([this, state](QNSSLSocket* s, void* data, unsigned len) {
      if (data == nullptr) {
        s->Close();
        return;
      }
      bool answer = false;
      {
        std::lock_guard lock(mutex_);
        received_.append(static_cast<char*>(data), len);
        state->seen += len;
        answer = !state->answered && state->seen >= request_size_;
        if (answer) state->answered = true;
      }
      if (answer) {
        for (std::size_t i = 0; i < script_.size(); ++i) {
          if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
          s->WriteData(script_[i].data(), static_cast<unsigned>(script_[i].size()));
        }
      }
      s->AsyncReadTo(state->buffer.data(), state->buffer.size());
    });
    socket->AsyncReadTo(state->buffer.data(), state->buffer.size());
    std::lock_guard lock(mutex_);
    sockets_.push_back(socket);
  }

  std::string Received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  struct Connection {
    std::size_t seen = 0;
    bool answered = false;
    std::array<char, 4096> buffer{};
  };

  const std::size_t request_size_;
  const std::vector<Bytes> script_;
  mutable std::mutex mutex_;
  std::string received_;
  std::vector<std::shared_ptr<QNSSLSocket>> sockets_;
};

}  // namespace qn_test
