#pragma once
// One end of the framed local socket between the daemon and its helper
// programs (AF_UNIX stream). The helper programs create the listening socket
// and accept; the daemon connects. Every message is one frame: a 4-byte
// big-endian payload length, then the payload.
//
// What it guarantees:
// - Only the peers of our own user (or root) are talked to: the listening
//   file is mode 0600, and both Accept and ConnectToServer check the peer's
//   SO_PEERCRED uid.
// - A frame's length is checked before anything is allocated: an accepted
//   (serving) socket takes requests up to kQNMaxRequestFrameLength, a
//   connecting socket replies up to kQNMaxReplyFrameLength. Past the cap the
//   socket is closed and Receive fails.
// - The connecting side never waits without end: a connect attempt is
//   bounded by the connect time-out, and each Send and Receive by the
//   transfer time-out. An accepted socket waits for the next request as long
//   as it takes (its worker is woken by Shutdown when the helper stops).
// - After any failed Send or Receive the socket is closed; the caller
//   reconnects before its next request.
//
// Thread-safety: one thread does the I/O of a socket. Another thread may call
// Shutdown to wake it; Shutdown and the closing of the descriptor are
// serialised, so a shutdown never reaches a descriptor number that was closed
// and reused in between.

#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/qn_mutex.h"

class QNProcessHelperSocket {
 public:
  // Environment variable through which the daemon hands the helper programs
  // the folder of their sockets (their command line is only "-l" and "-o").
  static constexpr const char* kQNHelperSocketFolderVariable = "QUARNEL_HELPER_SOCKET_FOLDER";
  static constexpr const char* kQNDefaultHelperSocketFolder = "/tmp";
  static constexpr const char* kQNGDSocketName = "qnGDProcesssSocket";
  static constexpr const char* kQNMediaInfoSocketName = "qnMediaInfoProcesssSocket";

  static constexpr uint32_t kQNMaxRequestFrameLength = 1U << 20;  // 1 MiB
  static constexpr uint32_t kQNMaxReplyFrameLength = 64U << 20;   // 64 MiB
  static constexpr std::chrono::milliseconds kQNDefaultConnectTimeout{5000};
  static constexpr std::chrono::milliseconds kQNDefaultTransferTimeout{60000};
  static constexpr int kQNListenBacklog = 50;

  // The socket folder named by the environment variable, else "/tmp".
  static std::string HelperSocketFolder();
  // folder + "/" + name, with the folder from HelperSocketFolder().
  static std::string HelperSocketPath(const std::string& socketName);

  // A socket on the path, not yet opened. The path is cut to 107 bytes in
  // the address. The time-outs bound the connecting side (zero: no bound).
  explicit QNProcessHelperSocket(std::string path, std::chrono::milliseconds connectTimeout = kQNDefaultConnectTimeout,
                                 std::chrono::milliseconds transferTimeout = kQNDefaultTransferTimeout);
  QNProcessHelperSocket(const QNProcessHelperSocket&) = delete;
  QNProcessHelperSocket& operator=(const QNProcessHelperSocket&) = delete;
  virtual ~QNProcessHelperSocket();

  bool IsValid() const { return sock_.load() != -1; }
  const std::string& path() const { return path_; }

  // A new AF_UNIX stream socket (an open one is closed first).
  [[nodiscard]] bool Create();
  // Binds to the address and makes the socket file 0600 (the socket is not
  // yet listening, so nobody can connect before the mode is set).
  [[nodiscard]] bool Bind();
  [[nodiscard]] bool Listen();
  // Accepts one connection into client and sets the client up as the serving
  // end (request cap, no transfer time-out). A peer of another uid (and not
  // root) is closed at once and false is returned.
  [[nodiscard]] bool Accept(const std::shared_ptr<QNProcessHelperSocket>& client);
  // Helper side: create, remove a leftover file at the path, bind, listen.
  [[nodiscard]] bool InitSocketServer();
  // Daemon side: one bounded connect attempt and the peer check. On failure
  // the socket is closed, so the next call starts with a fresh one.
  [[nodiscard]] bool ConnectToServer();

  // One frame: the length, then the payload (a zero length sends the header
  // alone). Without SIGPIPE; any failure closes the socket.
  [[nodiscard]] bool Send(const unsigned char* data, unsigned length);
  // One frame into a new buffer held by data. Returns the payload length;
  // 0 when the peer closed the connection inside the payload (and for an
  // empty frame, which leaves data pointing at an empty buffer); -1 when the
  // socket is invalid, on a short header, an error, a time-out or a length
  // above the cap. Every failure closes the socket and empties data.
  int Receive(std::shared_ptr<unsigned char>& data);

  void Close();
  // Ends both directions of the connection without closing the descriptor,
  // so that a thread blocked in Receive, Send or Accept returns. Callable
  // from any thread.
  void Shutdown();

  void set_m_sock(int sock);
  int m_sock() const { return sock_.load(); }
  // Forgets the descriptor without closing it.
  void InvalidateSocket();

  void set_max_frame_length(uint32_t length) { maxFrameLength_ = length; }
  void set_transfer_timeout(std::chrono::milliseconds timeout) { transferTimeout_ = timeout; }

  // The 4-byte big-endian length of a frame header.
  static uint32_t intFromByteArray(const unsigned char* bytes);

 private:
  enum class ReadResult { kOk, kPeerClosed, kError };

  ReadResult ReadExactly(unsigned char* out, size_t length, std::chrono::steady_clock::time_point deadline);
  // Waits until the descriptor is ready for events or the deadline passes;
  // false (errno ETIMEDOUT or poll's error) when it did not become ready.
  bool WaitReady(int fd, short events, std::chrono::steady_clock::time_point deadline) const;
  std::chrono::steady_clock::time_point DeadlineFromNow() const;
  bool PeerIsTrusted(int fd);
  bool ConnectOnce(int fd);

  std::atomic<int> sock_{-1};
  sockaddr_un address_{};
  std::string path_;
  std::chrono::milliseconds connectTimeout_;
  std::chrono::milliseconds transferTimeout_;
  uint32_t maxFrameLength_ = kQNMaxReplyFrameLength;
  // Serialises closing the descriptor against Shutdown from another thread
  // (the descriptor itself stays an atomic: the I/O reads it without this).
  QNMutex closeMutex_;
  // Set by Shutdown until the descriptor is closed: a send that fails then
  // was cut off on purpose (the program stops), which is no error.
  std::atomic<bool> shutDown_{false};
};
