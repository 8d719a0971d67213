#pragma once
// Shared pieces of the transport tests: generated TLS material in a temporary
// folder, transport settings on loopback, and a listening server that
// records what each accepted socket receives (optionally echoing it back).

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/tcp_ssl_socket.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "test_certificates.h"

namespace qn_test {

class TlsFixture : public ::testing::Test {
 protected:
  // Runs after the members of derived fixtures are gone: a connection that
  // ended by itself is destroyed on its own read thread, which nobody joins,
  // and must have let go of everything before the test is over.
  ~TlsFixture() override {
    EXPECT_TRUE(WaitFor([] { return QNSSLSocket::RunningReadThreads() == 0; })) << "read threads still running";
  }

  QNTransportSettings Settings() const {
    QNTransportSettings settings;
    settings.certificate_path = certs_.pem.string();
    settings.certificate_password = certs_.pass_phrase;
    settings.bind_address = "127.0.0.1";
    settings.handshake_timeout = std::chrono::seconds(10);
    settings.io_timeout = std::chrono::seconds(10);
    return settings;
  }

  // First member: it swaps the process-wide log stream, which must happen
  // before any thread of a test logs and be undone after the last has ended.
  LogCapture log_;
  TempDir dir_;
  TestCertificates certs_ = MakeTestCertificates(dir_.path());
};

// What one accepted socket received.
struct SocketRecord {
  mutable std::mutex mutex;
  std::string data;
  int ends = 0;
  std::array<char, 4096> buffer{};

  std::string Data() const {
    std::lock_guard lock(mutex);
    return data;
  }
  int Ends() const {
    std::lock_guard lock(mutex);
    return ends;
  }
};

class RecordingServer : public QNSSLServer {
 public:
  struct Options {
    bool echo = false;
    bool rearm = true;  // a callback that does not re-arm ends the read thread
  };

  RecordingServer(const QNTransportSettings& settings, Options options) : QNSSLServer(settings), options_(options) {}
  explicit RecordingServer(const QNTransportSettings& settings) : RecordingServer(settings, Options{}) {}
  ~RecordingServer() override {
    Stop();
    for (auto& socket : Sockets()) {
      socket->Close();
    }
  }

  void OnNewSocket(std::shared_ptr<QNSSLSocket> socket) override {
    auto record = std::make_shared<SocketRecord>();
    const Options options = options_;
    socket->OnDataRead([record, options](QNSSLSocket* s, void* data, unsigned len) {
      if (data == nullptr) {
        {
          std::lock_guard lock(record->mutex);
          ++record->ends;
        }
        s->Close();  // as an owner does at the end of the stream: on the read thread
        return;
      }
      {
        std::lock_guard lock(record->mutex);
        record->data.append(static_cast<char*>(data), len);
      }
      if (options.echo) {
        s->WriteData(data, len);
      }
      if (options.rearm) {
        s->AsyncReadTo(record->buffer.data(), record->buffer.size());
      }
    });
    socket->AsyncReadTo(record->buffer.data(), record->buffer.size());
    std::lock_guard lock(mutex_);
    sockets_.push_back(socket);
    records_.push_back(record);
  }

  std::vector<std::shared_ptr<QNSSLSocket>> Sockets() const {
    std::lock_guard lock(mutex_);
    return sockets_;
  }
  std::shared_ptr<SocketRecord> Record(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return index < records_.size() ? records_[index] : nullptr;
  }
  std::size_t Accepted() const {
    std::lock_guard lock(mutex_);
    return sockets_.size();
  }

 private:
  const Options options_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<QNSSLSocket>> sockets_;
  std::vector<std::shared_ptr<SocketRecord>> records_;
};

}  // namespace qn_test
