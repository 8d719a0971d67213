/*
 * Joins a client's connection on the relay port to the connection a server opens for it. The first
 * byte on the service port selects the role: a control connection is granted a relay port, and an
 * identification connection presents a token. ServeClient files each client under a random token,
 * announces it on the control connection and waits until ServeIdentification finds that token;
 * then each of the two threads pipes one direction. The mutex guards the shared state and is
 * released before announcements and piped data are written.
 */
#include "relay_server_fake.h"

#include <vector>

#include "fake_io.h"

namespace qn_fake {
namespace {

constexpr char kAllocate = 1;
constexpr char kGrant = 2;
constexpr char kRefresh = 3;
constexpr char kIdentification = 5;
constexpr char kAnnouncement = 6;
constexpr std::size_t kTokenLength = 8;

// Five bytes: the type, then the port in 32 bits. Port 40000 (0x9C40) becomes 02 00 00 9C 40.
std::string Grant(std::uint32_t port) { return std::string(1, kGrant) + BigEndian32(port); }

}  // namespace

// A client waiting on the relay port for its identification connection;
// both fields under the stand-in's mutex.
struct RelayServerFake::Pending {
  std::shared_ptr<QNSSLSocket> client;
  // Null until ServeIdentification matches the token; setting it ends the wait in ServeClient.
  std::shared_ptr<QNSSLSocket> server;
};

RelayServerFake::RelayServerFake(Options options)
    : options_(std::move(options)),
      service_(
          options_.tls, [this](const std::shared_ptr<QNSSLSocket>& socket) { ServeService(socket); },
          [this] { return AdmitService(); }) {}

bool RelayServerFake::Start() { return service_.Listen(options_.host, 0); }

void RelayServerFake::Stop() {
  std::unique_ptr<TlsListener> relay;
  {
    QNMutexLock lock(mutex_);
    stopping_ = true;
    // Moved out so that it is stopped without the mutex: its workers need that mutex to finish,
    // and joining them while holding it would deadlock.
    relay = std::move(relay_);
  }
  // Follows the setting of stopping_, so that waiting clients see it and leave without sitting out
  // identification_wait.
  identified_.SignalAll();
  if (relay) {
    relay->Stop();
  }
  service_.Stop();
}

bool RelayServerFake::AdmitService() const {
  QNMutexLock lock(mutex_);
  // In kRefuseIdentification the first control connection ends admission: ServeControl never
  // lowers the count, so later connections are closed before their handshake.
  return options_.mode != Mode::kRefuseIdentification || control_connections_ == 0;
}

int RelayServerFake::relay_port() const {
  QNMutexLock lock(mutex_);
  return relay_ ? relay_->port() : -1;
}
bool RelayServerFake::control_connection_open() const {
  QNMutexLock lock(mutex_);
  return control_ != nullptr;
}
int RelayServerFake::requested_time_to_live() const {
  QNMutexLock lock(mutex_);
  return time_to_live_;
}
std::vector<RelayServerFake::Clock::time_point> RelayServerFake::refreshes() const {
  QNMutexLock lock(mutex_);
  return refreshes_;
}
std::vector<std::string> RelayServerFake::announcements() const {
  QNMutexLock lock(mutex_);
  return announcements_;
}
std::vector<std::string> RelayServerFake::identifications() const {
  QNMutexLock lock(mutex_);
  return identifications_;
}

void RelayServerFake::ServeService(const std::shared_ptr<QNSSLSocket>& socket) {
  const auto type = ReadExactly(*socket, 1);
  if (!type) {
    return;
  }
  if ((*type)[0] == kAllocate) {
    ServeControl(socket);
  } else if ((*type)[0] == kIdentification) {
    ServeIdentification(socket);
  }
}

void RelayServerFake::ServeControl(const std::shared_ptr<QNSSLSocket>& socket) {
  const auto ttl = ReadExactly(*socket, 2);
  if (!ttl) {
    return;
  }
  {
    QNMutexLock lock(mutex_);
    ++control_connections_;
    control_ = socket;
    // Big-endian: the bytes 02 58 give 600.
    time_to_live_ = (static_cast<unsigned char>((*ttl)[0]) << 8) | static_cast<unsigned char>((*ttl)[1]);
  }
  if (Answer(*socket)) {
    char bytes[64];
    for (int count; (count = socket->ReadData(bytes, sizeof(bytes))) > 0;) {
      QNMutexLock lock(mutex_);
      for (int i = 0; i < count; ++i) {
        // Each matching byte counts, so three refreshes that arrive in one read make three
        // entries.
        if (bytes[i] == kRefresh) {
          refreshes_.push_back(Clock::now());
        }
      }
    }
  }
  QNMutexLock lock(mutex_);
  // A newer control connection may have taken the place of this one and must stay registered.
  if (control_ == socket) {
    control_.reset();
  }
}

// False makes ServeControl skip its read loop and let the connection close. kSilent returns true
// without writing, so the connection stays open and its refreshes are still recorded.
bool RelayServerFake::Answer(QNSSLSocket& socket) {
  switch (options_.mode) {
    case Mode::kCloseBeforeGrant:
      return false;
    case Mode::kSilent:
      return true;
    case Mode::kNoPortsAvailable:
      return WriteAll(socket, std::string(1, '\x10'));
    case Mode::kAllocationMismatch:
      return WriteAll(socket, std::string(1, '\x12'));
    case Mode::kGrantInvalid:
      return WriteAll(socket, Grant(0xFFFFFFFFu));
    default:
      break;
  }
  // The port listens before the grant goes out, so a client can connect as soon as the number is
  // known.
  if (!OpenRelayPort()) {
    return false;
  }
  const auto port = static_cast<std::uint32_t>(relay_port());
  switch (options_.mode) {
    case Mode::kGrantTwice:
      return WriteAll(socket, Grant(port)) && WriteAll(socket, Grant(port + 1));
    case Mode::kGrantWithAnnouncement: {
      // No client is filed under this token, so an identification that presents it is recorded and
      // then drained.
      const std::string token = RandomBytes(kTokenLength);
      {
        QNMutexLock lock(mutex_);
        announcements_.push_back(token);
      }
      return WriteAll(socket, Grant(port) + kAnnouncement + token);
    }
    default:
      return WriteAll(socket, Grant(port));
  }
}

bool RelayServerFake::OpenRelayPort() {
  {
    QNMutexLock lock(mutex_);
    if (relay_) {
      return true;
    }
  }
  auto listener =
      std::make_unique<TlsListener>(options_.tls, [this](const std::shared_ptr<QNSSLSocket>& s) { ServeClient(s); });
  if (!listener->Listen(options_.host, 0)) {
    return false;
  }
  QNMutexLock lock(mutex_);
  // Checked again because the mutex was free during Listen: Stop may have begun, or another
  // control connection may have opened the port.
  if (stopping_ || relay_) {
    return false;  // the listener stops as it goes, after the lock
  }
  relay_ = std::move(listener);
  return true;
}

// The tokens are recorded before the write and stay recorded when it fails or there is no control
// connection, which gives false. All go out in one write: two 8-byte tokens make 18 bytes.
bool RelayServerFake::Announce(const std::vector<std::string>& tokens) {
  std::shared_ptr<QNSSLSocket> control;
  std::string record;
  {
    QNMutexLock lock(mutex_);
    control = control_;
    for (const auto& token : tokens) {
      announcements_.push_back(token);
      record += kAnnouncement + token;
    }
  }
  return control && WriteAll(*control, record);
}

void RelayServerFake::ServeClient(const std::shared_ptr<QNSSLSocket>& socket) {
  const std::string token = RandomBytes(kTokenLength);
  auto pending = std::make_shared<Pending>();
  pending->client = socket;
  {
    QNMutexLock lock(mutex_);
    // Filed before the announcement, since the identification can arrive before Announce returns
    // and would otherwise find no client.
    pending_[token] = pending;
  }
  const bool announced = Announce({token});
  std::shared_ptr<QNSSLSocket> server;
  {
    QNMutexLock lock(mutex_);
    if (announced) {
      identified_.WaitFor(lock, options_.identification_wait,
                          [&]() REQUIRES(mutex_) { return stopping_ || pending->server != nullptr; });
    }
    server = pending->server;
    // Erased under the same lock that read server, so an identification is either seen here or no
    // longer finds the token.
    pending_.erase(token);
    if (!server) {
      return;
    }
  }
  Pipe(*socket, *server);
}

void RelayServerFake::ServeIdentification(const std::shared_ptr<QNSSLSocket>& socket) {
  const auto token = ReadExactly(*socket, kTokenLength);
  if (!token) {
    return;
  }
  std::shared_ptr<QNSSLSocket> client;
  {
    QNMutexLock lock(mutex_);
    identifications_.push_back(*token);
    const auto found = pending_.find(*token);
    // A token presented a second time does not replace the first server; the extra connection is
    // drained.
    if (found != pending_.end() && !found->second->server) {
      found->second->server = socket;
      client = found->second->client;
    }
  }
  identified_.SignalAll();
  if (!client) {
    DrainUntilClosed(*socket);
    return;
  }
  // This thread carries the server's bytes to the client, and the one in ServeClient carries the
  // client's to the server.
  Pipe(*socket, *client);
}

void RelayServerFake::Pipe(QNSSLSocket& from, QNSSLSocket& to) {
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const int count = from.ReadData(buffer.data(), static_cast<unsigned>(buffer.size()));
    // A partial write ends the pipe just as a closed connection does.
    if (count <= 0 || to.WriteData(buffer.data(), static_cast<unsigned>(count)) != count) {
      break;
    }
  }
  // Either end closing ends the pipe: this wakes the other direction.
  from.Close();
  to.Close();
}

}  // namespace qn_fake
