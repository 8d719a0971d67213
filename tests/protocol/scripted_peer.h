#pragma once
// Another server of the account, scripted: a TLS listener on loopback that
// records what each connection sends and, once a whole request (its first
// `request_size` bytes) is in, writes its reply pieces, one write each, by
// default with a short pause between them so that they arrive in separate
// reads, until a write fails (the other side has gone). An empty script is a peer that accepts and never answers. Told
// to, it answers a ping as a server of the account does, with a fixed reply, and the script only to the other requests.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/qn_mutex.h"
#include "common/qn_thread_annotations.h"
#include "net/tcp_ssl_socket.h"
#include "protocol/qn_test_client.h"

namespace qn_test {

struct ScriptedPeerOptions {
  // Between two reply pieces; zero writes them back to back.
  std::chrono::milliseconds pause{50};
  // When set, a connection whose request is a ping (type 0xC0: the header
  // and a signature, no payload) gets this reply instead of the script.
  std::optional<Bytes> ping_reply;
};

class ScriptedPeer : public QNSSLServer {
 public:
  ScriptedPeer(const QNTransportSettings& settings, std::size_t requestSize, std::vector<Bytes> script,
               ScriptedPeerOptions options = {})
      : QNSSLServer(settings), request_size_(requestSize), script_(std::move(script)), options_(std::move(options)) {}
  ~ScriptedPeer() override {
    Stop();
    std::vector<std::shared_ptr<QNSSLSocket>> sockets;
    {
      QNMutexLock lock(mutex_);
      sockets.swap(sockets_);
    }
    for (auto& socket : sockets) socket->Close();
  }

  void OnNewSocket(std::shared_ptr<QNSSLSocket> socket) override {
    std::size_t index = 0;
    {
      QNMutexLock lock(mutex_);
      index = records_.size();
      records_.emplace_back();
      sockets_.push_back(socket);
    }
    auto state = std::make_shared<Connection>(index);
    socket->OnDataRead([this, state](QNSSLSocket* s, void* data, unsigned len) {
      if (data == nullptr) {
        s->Close();
        return;
      }
      switch (Take(state->index, static_cast<const char*>(data), len)) {
        case Answer::kNone:
          break;
        case Answer::kPing:
          s->WriteData(options_.ping_reply->data(), static_cast<unsigned>(options_.ping_reply->size()));
          break;
        case Answer::kScript:
          WriteScript(s);
          break;
      }
      s->AsyncReadTo(state->buffer.data(), state->buffer.size());
    });
    socket->AsyncReadTo(state->buffer.data(), state->buffer.size());
  }

  // All that every connection sent, in the order it arrived.
  std::string Received() const {
    QNMutexLock lock(mutex_);
    return received_;
  }

  // What the last connection answered with the script sent, its request
  // included ("" before one).
  std::string LastScriptedReceived() const {
    QNMutexLock lock(mutex_);
    return last_scripted_ ? records_[*last_scripted_].bytes : std::string();
  }

 private:
  static constexpr std::size_t kHeaderSize = 15;
  static constexpr std::size_t kTypeOffset = 10;
  static constexpr std::uint8_t kPingType = 0xC0;
  static constexpr std::size_t kPingRequestSize = kHeaderSize + 27;

  enum class Answer { kNone, kPing, kScript };

  // What one connection sent so far.
  struct Record {
    std::string bytes;
    bool answered = false;
  };

  // The read side of one connection, used by its reads only.
  struct Connection {
    explicit Connection(std::size_t i) : index(i) {}
    const std::size_t index;
    std::array<char, 4096> buffer{};
  };

  // Records bytes of connection `index`; says what to answer once its whole
  // request is in (once per connection).
  Answer Take(std::size_t index, const char* data, unsigned len) EXCLUDES(mutex_) {
    QNMutexLock lock(mutex_);
    received_.append(data, len);
    Record& record = records_[index];
    record.bytes.append(data, len);
    if (record.answered) return Answer::kNone;
    if (options_.ping_reply && record.bytes.size() < kHeaderSize) return Answer::kNone;
    const bool ping = options_.ping_reply && static_cast<std::uint8_t>(record.bytes[kTypeOffset]) == kPingType;
    if (record.bytes.size() < (ping ? kPingRequestSize : request_size_)) return Answer::kNone;
    record.answered = true;
    if (ping) return Answer::kPing;
    last_scripted_ = index;
    return Answer::kScript;
  }

  void WriteScript(QNSSLSocket* socket) const {
    for (std::size_t i = 0; i < script_.size(); ++i) {
      if (i > 0 && options_.pause.count() > 0) std::this_thread::sleep_for(options_.pause);
      if (socket->WriteData(script_[i].data(), static_cast<unsigned>(script_[i].size())) < 0) return;
    }
  }

  const std::size_t request_size_;
  const std::vector<Bytes> script_;
  const ScriptedPeerOptions options_;
  mutable QNMutex mutex_;
  std::string received_ GUARDED_BY(mutex_);
  std::vector<Record> records_ GUARDED_BY(mutex_);
  std::optional<std::size_t> last_scripted_ GUARDED_BY(mutex_);
  std::vector<std::shared_ptr<QNSSLSocket>> sockets_ GUARDED_BY(mutex_);
};

}  // namespace qn_test
