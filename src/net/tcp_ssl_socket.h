#pragma once
// The daemon's TLS transport.
//
// QNSSLSession owns the TLS state of one connection (context, connection
// object) and does the handshakes, reads and writes. QNSSLSocket adds the TCP
// descriptor, one read thread and one data callback: every chunk read goes to
// the callback on that thread, and a call with (null, 0) reports, exactly
// once, that the stream has ended. QNSSLClient is the outgoing form
// (Connect). QNSSLServer owns a listening descriptor and an accept thread that
// turns each accepted connection into a server-role QNSSLSocket.
//
// Threads: the read thread reads and runs the callback; WriteData and Close
// may be called from any thread. OpenSSL allows one thread at a time on an
// SSL object, so every SSL_* call of a connection runs under that
// connection's mutex; the descriptor is non-blocking and every wait for it
// (poll) happens outside that mutex, so a writer never waits for a reader.
// Writers are serialised among themselves for a whole message, so messages
// written from several threads never interleave.
// Close shuts the descriptor down first (which wakes any wait), joins the
// read thread unless it runs on it, and only then frees the TLS objects and
// closes the descriptor, so no thread ever touches a reused descriptor.
//
// Every wait on the peer is bounded: an accepted socket's wait for data by
// the read deadline its receiver arms (without one it ends only when the
// peer closes or the socket is closed). A listening server reads its key
// once, at Listen, and shares that TLS context with the sockets it accepts.
// Read threads run on stacks of the settings' size; a thread the system
// refuses fails the start (and the accept thread turns the socket away and
// backs off) instead of ending the process.

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/qn_mutex.h"
#include "common/qn_thread.h"
#include "common/qn_unique_fd.h"
#include "net/qn_ssl_utils.h"
#include "net/qn_transport_settings.h"

class QNSSLSession {
 public:
  QNSSLSession(const QNTransportSettings& settings, bool serverRole);
  QNSSLSession(const QNSSLSession&) = delete;
  QNSSLSession& operator=(const QNSSLSession&) = delete;
  virtual ~QNSSLSession();

  // Sets up this connection's TLS context (the listening server's shared one
  // for an accepted socket). False leaves no TLS connection object.
  [[nodiscard]] bool InitSsl();
  [[nodiscard]] bool HandShakeAsServer(int fd);
  [[nodiscard]] bool HandShakeAsClient(int fd);

  // One read of at most len bytes: the byte count, or 0 / a negative value
  // when nothing was read (the socket stays active only after a time-out).
  // Waits for data as long as the role allows: an accepted socket until the
  // peer or Close ends the wait, an outgoing one at most the io_timeout.
  int ReadData(void* buf, unsigned len);
  // The same, waiting at most `timeout` in all (negative: until the peer or
  // Close ends the wait), for owners that read on their own thread with a
  // deadline of their own.
  int ReadData(void* buf, unsigned len, std::chrono::milliseconds timeout);
  // Writes all len bytes in records of at most 16384 bytes: len, or -1.
  int WriteData(const void* data, unsigned len);
  // Clears active, sends the close notification and frees the TLS objects.
  void CloseSsl();

  static int PasswordCallback(char* buf, int size, int rwflag, void* userdata);

 protected:
  enum class WaitResult { kReady, kTimeout, kClosing };

  // Waits for the descriptor outside the TLS mutex; a negative time-out waits
  // until the peer or Close wakes it.
  WaitResult WaitForDescriptor(short events, std::chrono::milliseconds timeout) const REQUIRES_SHARED(descriptor_mutex_)
      EXCLUDES(ssl_mutex_);
  // Bounded by timeout (at least 0).
  [[nodiscard]] bool HandShake(int fd, bool asServer, std::chrono::milliseconds timeout);
  // Once per connection.
  void SendCloseNotify() REQUIRES(ssl_mutex_);

  const QNTransportSettings settings_;
  const bool server_role_;
  SSL_CTX* shared_context_ = nullptr;  // the listening server's, when accepted
  // Read without a lock by every thread (a cheap early test); each SSL_*
  // call decides again under ssl_mutex_.
  std::atomic<bool> active_{false};
  std::atomic<bool> closing_{false};

  // The locks nest in the order declared: a writer's message, the
  // descriptor, the TLS objects.
  // Held by a writer for its whole message: OpenSSL wants an unfinished
  // record retried with the same bytes, and messages must not interleave.
  QNMutex write_mutex_ ACQUIRED_BEFORE(descriptor_mutex_);
  // Held shared by every operation that uses the descriptor, exclusively to
  // change it and by the close that frees it.
  mutable QNSharedMutex descriptor_mutex_ ACQUIRED_BEFORE(ssl_mutex_);
  int session_fd_ GUARDED_BY(descriptor_mutex_) = -1;
  // Held around every SSL_* call of the connection.
  QNMutex ssl_mutex_;
  QNSslCtxPtr ctx_ GUARDED_BY(ssl_mutex_);
  QNSslPtr ssl_ GUARDED_BY(ssl_mutex_);
  bool handshake_done_ GUARDED_BY(ssl_mutex_) = false;
};

class QNSSLSocket : public QNSSLSession {
 public:
  using DataCallback = std::function<void(QNSSLSocket*, void*, unsigned)>;

  // From an accepted descriptor: server role; the handshake runs on the read
  // thread. sharedContext (up-referenced) spares a key load per connection.
  QNSSLSocket(int fd, const QNTransportSettings& settings, SSL_CTX* sharedContext = nullptr);
  // Without a descriptor: client role (see QNSSLClient).
  explicit QNSSLSocket(const QNTransportSettings& settings);
  ~QNSSLSocket() override;

  using Clock = std::chrono::steady_clock;

  // Set before the read thread starts; the callback is called on it.
  void OnDataRead(DataCallback callback);
  // One-shot destination of the next read; the receiver re-arms it from
  // inside every callback that wants more data.
  void AsyncReadTo(void* buf, unsigned len);
  // The latest moment the next read may end; Clock::time_point::max() for
  // the role's own wait. Set before the read thread starts or from its
  // callback, like AsyncReadTo. A read that reaches it ends the stream, and
  // read_timed_out() then says so.
  void SetReadDeadline(Clock::time_point deadline) { read_deadline_ = deadline; }
  bool read_timed_out() const { return read_timed_out_; }
  // False (logged once) when the system refuses the thread: nothing runs,
  // no end of stream is reported, and the socket is the caller's to close.
  [[nodiscard]] bool StartReadThread();

  // The peer of an accepted socket (network byte order), as text for logs.
  void set_peer(const in_addr& address);
  in_addr_t peer_address() const { return peer_address_; }
  const std::string& peer_text() const { return peer_text_; }
  const QNTransportSettings& settings() const { return settings_; }

  // The armed destination of the next read (null when none): lets a test or
  // a fuzzer play the read thread's part without a peer.
  void* read_buffer() const { return read_buffer_; }
  unsigned read_length() const { return read_length_; }

  int WriteData(const void* data, unsigned len);
  bool IsActive() const { return active_; }
  void Close();
  // The first half of Close, from any thread and without waiting: the
  // descriptor is shut down, so every wait on it ends and the read thread
  // reports the end of the stream; whoever owns the socket lets go of it
  // then, and its Close (or destructor) frees the rest. A connect or
  // handshake under way fails.
  void Interrupt();

  // Read threads of the process that have not yet returned, including those
  // of sockets destroyed on their own thread (which nobody joins): a stop
  // sequence or a test can wait until the last has let go of its memory.
  static int RunningReadThreads();
  int descriptor() const;

 protected:
  void ThreadRoutine(std::shared_ptr<std::atomic<bool>> alive);
  void ReadLoop(const std::atomic<bool>& alive);
  // After an exception on the read thread: the end of the stream is
  // reported (unless the socket is gone), nothing escapes.
  void EndAfterFault(const std::atomic<bool>& alive) noexcept;
  bool OnReadThread() const;
  // How long the next read may wait: until the armed deadline, else as the
  // role says.
  std::chrono::milliseconds ReadWait() const;
  void JoinReadThread();

 private:
  DataCallback callback_;
  void* read_buffer_ = nullptr;
  unsigned read_length_ = 0;
  Clock::time_point read_deadline_ = Clock::time_point::max();
  std::atomic<bool> read_timed_out_{false};
  in_addr_t peer_address_ = 0;
  std::string peer_text_;
  // Guards read_thread_ itself: the thread may end (and destroy the socket)
  // before the starting thread has finished storing it.
  QNMutex thread_mutex_;
  QNThread read_thread_ GUARDED_BY(thread_mutex_);
  bool read_thread_started_ GUARDED_BY(thread_mutex_) = false;
  // Set by the read thread itself, first thing; read without a lock.
  std::atomic<std::thread::id> read_thread_id_{};
  // Cleared by the destructor: a read thread whose callback destroyed the
  // socket sees it through its own copy and touches nothing more.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  // Makes the first Close the one that wakes the read thread; taken before
  // the descriptor and the TLS objects.
  QNMutex close_mutex_ ACQUIRED_BEFORE(descriptor_mutex_);
  bool closed_ GUARDED_BY(close_mutex_) = false;

 protected:
  // Declared last: it takes the descriptor after every member that might
  // throw while being made, so a failed construction leaves it with the caller.
  QNUniqueFd fd_ GUARDED_BY(descriptor_mutex_);
};

class QNSSLClient : public QNSSLSocket {
 public:
  explicit QNSSLClient(const QNTransportSettings& settings);
  ~QNSSLClient() override;

  // Resolves, connects, sets up TLS, does the client handshake and starts
  // the read thread; the callback and the first read buffer must be set
  // before. Connect and handshake are bounded by the settings' io_timeout.
  bool Connect(const std::string& host, int port);
  // Connect without the read thread: for an owner that reads with ReadData
  // on a thread of its own.
  bool Open(const std::string& host, int port);
  void Disconnect();

 private:
  [[nodiscard]] bool OpenDescriptor();
  // 0 once connected, else the errno of the failure.
  int ConnectDescriptor(const sockaddr_in& address);
};

class QNSSLServer {
 public:
  explicit QNSSLServer(const QNTransportSettings& settings);
  QNSSLServer(const QNSSLServer&) = delete;
  QNSSLServer& operator=(const QNSSLServer&) = delete;
  virtual ~QNSSLServer();

  // Loads the certificate and key once (a wrong pass phrase fails here),
  // binds, listens and starts the accept thread. Port 0 picks a free port.
  bool Listen(int port);
  // Closes the listening socket and joins the accept thread; sockets already
  // handed out go on. A stopped server may listen again.
  void Stop();
  bool IsActive() const { return listen_fd_ >= 0; }
  // The bound port while listening (useful after Listen(0)); -1 otherwise.
  int port() const { return port_; }

  // Each accepted socket whose TLS context is set up, on the accept thread,
  // before its read thread starts.
  virtual void OnNewSocket(std::shared_ptr<QNSSLSocket> socket);

 protected:
  const QNTransportSettings& settings() const { return settings_; }
  // On the accept thread, before anything is made for the connection: false
  // turns the peer away (the refusal is the override's to log).
  virtual bool AdmitPeer(const in_addr& peer);
  // On the accept thread, for a socket handed to OnNewSocket whose read
  // thread could not start: it is closed and reports no end of stream, so
  // whoever kept it lets go here.
  virtual void OnSocketNotStarted(const std::shared_ptr<QNSSLSocket>& socket);

 private:
  void ThreadRoutine(SSL_CTX* context);
  // False when the system ran short of memory or threads for it.
  bool ServeAccepted(int fd, const sockaddr_in& peer, SSL_CTX* context);
  bool WaitAfterResourceShortage();

  const QNTransportSettings settings_;
  std::atomic<int> listen_fd_{-1};
  std::atomic<int> port_{-1};
  std::atomic<bool> stopping_{false};
  // Serialises Listen and Stop, which own the accept thread and the TLS
  // context it hands to every accepted socket.
  QNMutex lifecycle_mutex_ ACQUIRED_BEFORE(backoff_mutex_);
  QNSslCtxPtr context_ GUARDED_BY(lifecycle_mutex_);
  QNThread accept_thread_ GUARDED_BY(lifecycle_mutex_);
  // Wakes the accept thread's back-off for a stop.
  QNMutex backoff_mutex_;
  QNCondVar backoff_cv_;
};
