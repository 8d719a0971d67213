// The framed helper socket over real AF_UNIX sockets in a temporary folder:
// frames on the wire, peers that stop mid-frame, length caps, time-outs, the
// socket file's mode and the peer-credential checks.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/qn_process_helper_socket.h"
#include "support/log_capture.h"
#include "support/scoped_environment_variable.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Socket = QNProcessHelperSocket;

// Sole owner of a descriptor, with -1 for none. A move leaves -1 behind and copying is not
// possible, so one descriptor is not closed by two objects.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    // Forgetting the number matters: after an explicit reset the destructor would otherwise close
    // it again, and by then it may belong to another open file.
    fd_ = -1;
  }

 private:
  int fd_;
};

// Copies at most one byte less than sun_path holds; the zeroed struct supplies the terminator, and
// a longer path is cut silently.
sockaddr_un AddressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  return address;
}

// A plain client socket, so a test can put any bytes on the wire.
Fd RawConnect(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = AddressOf(path);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return Fd(-1);
  }
  return Fd(fd);
}

// Loops because send may take just part of the bytes. MSG_NOSIGNAL turns a vanished peer into an
// error return instead of SIGPIPE. A failed ASSERT leaves only this helper, not the test that
// called it.
void WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << std::strerror(errno);
    done += static_cast<size_t>(n);
  }
}

// Blocks until the length is reached, and stops early at end of stream or on an error. The string
// is then cut to what arrived, so a short read shows up as a failed comparison.
std::string ReadExactly(int fd, size_t length) {
  std::string bytes(length, '\0');
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::recv(fd, bytes.data() + done, length - done, 0);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

// Most significant byte first: 5 gives 00 00 00 05, and 307200 (0x4B000) gives 00 04 B0 00. The
// braces build the string from single characters, so zero bytes are kept.
std::string Header(uint32_t length) {
  return {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
          static_cast<char>(length)};
}

std::string Payload(size_t length) {
  std::string bytes(length, '\0');
  // The bytes start 7, 138, 13 and repeat after 256, so a lost or shifted piece changes the
  // content unless the shift is a multiple of 256.
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  return bytes;
}

bool SendText(Socket& socket, const std::string& bytes) {
  return socket.Send(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size()));
}

// A result of 0 or -1 gives an empty text without touching the pointer, which may be null then. A
// failure and an empty frame look alike here, so tests that care also check the number.
std::string AsText(const std::shared_ptr<unsigned char>& data, int length) {
  if (length <= 0) return {};
  return std::string(reinterpret_cast<const char*>(data.get()), static_cast<size_t>(length));
}

// Gives each test a listening server in its own temporary folder. A test then calls ConnectPair
// for two Socket ends, or AcceptRaw when it wants to write or read the bytes on the wire itself.
class HelperSocketTest : public testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_ / Socket::kQNGDSocketName).string();
    ASSERT_TRUE(server_.InitSocketServer());
  }

  // The daemon's end (connected) and the helper's end (accepted).
  void ConnectPair() {
    // The last argument bounds how long Receive waits. The helper's end below is built without one
    // and waits until data, a close or a shutdown arrives.
    daemon_ = std::make_shared<Socket>(path_, 2s, 10s);
    // Connecting before Accept works on one thread, because the kernel completes the connection
    // from the listen queue.
    ASSERT_TRUE(daemon_->ConnectToServer());
    helper_ = std::make_shared<Socket>(path_);
    ASSERT_TRUE(server_.Accept(helper_));
  }

  // A raw client whose connection the helper's end has accepted.
  Fd AcceptRaw() {
    Fd raw = RawConnect(path_);
    helper_ = std::make_shared<Socket>(path_);
    // EXPECT and not ASSERT, since ASSERT can't be used in a function that returns a value.
    EXPECT_TRUE(server_.Accept(helper_));
    return raw;
  }

  qn_test::TempDir dir_;
  std::string path_;
  // Members are initialised in order of declaration, so dir_ must stay above this line. The path
  // is built again because path_ is still empty until SetUp runs.
  Socket server_{(dir_ / Socket::kQNGDSocketName).string()};
  std::shared_ptr<Socket> daemon_;
  std::shared_ptr<Socket> helper_;
};

TEST_F(HelperSocketTest, FiveBytePayloadGoesOutBehindABigEndianLength) {
  Fd raw = AcceptRaw();
  ASSERT_TRUE(SendText(*helper_, "hello"));
  // Nine bytes are four of length plus five of payload. The literal needs its size given, as it
  // begins with zero bytes.
  EXPECT_EQ(ReadExactly(raw.get(), 9), std::string("\0\0\0\x05hello", 9));
  ASSERT_TRUE(SendText(*helper_, ""));
  EXPECT_EQ(ReadExactly(raw.get(), 4), std::string(4, '\0'));
}

TEST_F(HelperSocketTest, FramesRoundTripBothWays) {
  ConnectPair();
  // Sizes around the socket buffer, so large frames go out and come in in
  // many pieces while the other side reads.
  for (size_t length : {size_t{0}, size_t{1}, size_t{5}, size_t{65536}, size_t{300 * 1024}, size_t{1 << 20}}) {
    SCOPED_TRACE(length);
    const std::string payload = Payload(length);
    // Send runs on its own thread because a frame larger than the socket buffer blocks until the
    // other side reads; on one thread the two calls would wait for each other.
    std::thread sender([&] { EXPECT_TRUE(SendText(*daemon_, payload)); });
    std::shared_ptr<unsigned char> request;
    const int got = helper_->Receive(request);
    // Joined before the ASSERTs, since leaving the test with a joinable thread would end the whole
    // process.
    sender.join();
    ASSERT_EQ(got, static_cast<int>(length));
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(AsText(request, got), payload);

    std::thread replier([&] { EXPECT_TRUE(SendText(*helper_, payload + "!")); });
    std::shared_ptr<unsigned char> reply;
    // AsText takes the pointer by reference, so it sees the buffer that Receive stores whichever
    // argument is evaluated first.
    EXPECT_EQ(AsText(reply, daemon_->Receive(reply)), payload + "!");
    replier.join();
  }
  EXPECT_TRUE(daemon_->IsValid());
  EXPECT_TRUE(helper_->IsValid());
}

TEST_F(HelperSocketTest, FramesSplitIntoSingleBytesAreReassembled) {
  Fd raw = AcceptRaw();
  const std::string frames = Header(3) + "abc" + Header(0) + Header(2) + "de";
  std::thread writer([&] {
    // One send per byte lets the reader wake up at any point inside a header or payload, and three
    // frames in a row show that it takes no byte of the next one.
    for (char byte : frames) WriteAll(raw.get(), std::string(1, byte));
  });
  std::shared_ptr<unsigned char> data;
  EXPECT_EQ(AsText(data, helper_->Receive(data)), "abc");
  EXPECT_EQ(helper_->Receive(data), 0);
  EXPECT_NE(data, nullptr);  // an empty frame still gives a buffer
  EXPECT_TRUE(helper_->IsValid());
  EXPECT_EQ(AsText(data, helper_->Receive(data)), "de");
  writer.join();
}

TEST_F(HelperSocketTest, PeerClosingMidFrameClosesTheSocket) {
  struct Case {
    const char* label;
    std::string sent;
    int result;
    const char* logged;
  };
  // Ending inside the header gives -1, but ending inside the payload, here after 5 of 10 bytes,
  // gives 0. That is also the result for an empty frame, so the closed socket and the null buffer
  // are what tell them apart.
  const Case cases[] = {
      {"nothing", "", -1, "The socket was orderly shutdown."},
      {"two header bytes", std::string("\0\0", 2), -1, "The socket was orderly shutdown."},
      {"half the payload", Header(10) + "12345", 0, "The socket was orderly shutdown."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    qn_test::LogCapture log;
    Fd raw = AcceptRaw();
    WriteAll(raw.get(), c.sent);
    // Closing our end makes the pending read on the other side see end of stream after the bytes
    // already sent.
    raw.reset();
    std::shared_ptr<unsigned char> data;
    EXPECT_EQ(helper_->Receive(data), c.result);
    EXPECT_FALSE(helper_->IsValid());
    EXPECT_EQ(data, nullptr);
    EXPECT_TRUE(log.Contains(c.logged));
    EXPECT_EQ(helper_->Receive(data), -1);  // a closed socket stays failed
  }
}

TEST_F(HelperSocketTest, LengthsAboveTheCapCloseBeforeAllocating) {
  struct Case {
    const char* label;
    bool daemonSide;  // reads replies (64 MiB cap) instead of requests (1 MiB)
    uint32_t length;
    int result;
  };
  // Read as a signed number, 0xFFFFFFFF would be -1 and slip under a cap, so it is tried in both
  // directions. The 2 MiB reply is over the request cap but under the reply cap, which shows that
  // the cap depends on the side that reads.
  const Case cases[] = {
      {"request of 1 MiB + 1", false, Socket::kQNMaxRequestFrameLength + 1, -1},
      {"request of 0xFFFFFFFF", false, 0xFFFFFFFFU, -1},
      {"reply of 64 MiB + 1", true, Socket::kQNMaxReplyFrameLength + 1, -1},
      {"reply of 0xFFFFFFFF", true, 0xFFFFFFFFU, -1},
      {"reply of 2 MiB is fine", true, 2U << 20, 2 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    qn_test::LogCapture log;
    // A new pair for each case, because a refused length leaves the receiving end closed.
    ConnectPair();
    Socket& sender = c.daemonSide ? *helper_ : *daemon_;
    Socket& receiver = c.daemonSide ? *daemon_ : *helper_;
    std::thread writer([&] {
      const std::string header = Header(c.length);
      // Only the header, and the payload where the frame is allowed.
      int fd = sender.m_sock();
      // Goes straight to the descriptor, so that the header can announce a length with no such
      // payload behind it.
      WriteAll(fd, header);
      if (c.result > 0) WriteAll(fd, Payload(static_cast<size_t>(c.result)));
    });
    std::shared_ptr<unsigned char> data;
    EXPECT_EQ(receiver.Receive(data), c.result);
    writer.join();
    EXPECT_EQ(receiver.IsValid(), c.result > 0);
    if (c.result < 0) {
      EXPECT_TRUE(log.Contains("above the limit"));
    }
  }
}

TEST_F(HelperSocketTest, InvalidSocketNeitherSendsNorReceives) {
  // A Socket that has neither connected, been accepted nor been set up as a server holds no
  // connection.
  Socket socket(path_);
  std::shared_ptr<unsigned char> data;
  EXPECT_FALSE(socket.IsValid());
  EXPECT_FALSE(SendText(socket, "x"));
  EXPECT_EQ(socket.Receive(data), -1);
}

TEST_F(HelperSocketTest, SendToAClosedPeerFailsWithoutSignal) {
  qn_test::LogCapture log;
  Fd raw = AcceptRaw();
  raw.reset();
  // The first send may still be taken by the kernel; a later one must fail,
  // and the process must not be ended by SIGPIPE.
  const std::string big = Payload(1 << 20);
  // If the first send already fails, && skips the second; either way the result is false.
  bool sent = SendText(*helper_, big) && SendText(*helper_, big);
  EXPECT_FALSE(sent);
  EXPECT_FALSE(helper_->IsValid());
  EXPECT_TRUE(log.Contains("Send to ("));
}

TEST_F(HelperSocketTest, DaemonSideReceiveIsBoundedByItsTimeOut) {
  qn_test::LogCapture log;
  daemon_ = std::make_shared<Socket>(path_, 2s, 50ms);
  ASSERT_TRUE(daemon_->ConnectToServer());
  helper_ = std::make_shared<Socket>(path_);
  ASSERT_TRUE(server_.Accept(helper_));
  // With part of a header delivered, the 50 ms run out in the middle of a frame and not while
  // waiting for its first byte.
  WriteAll(helper_->m_sock(), std::string("\0\0", 2));  // the reply stalls after two header bytes
  std::shared_ptr<unsigned char> data;
  EXPECT_EQ(daemon_->Receive(data), -1);
  EXPECT_FALSE(daemon_->IsValid());
  EXPECT_TRUE(log.Contains("ReceiveInternal Error: " + std::to_string(ETIMEDOUT)));
}

TEST_F(HelperSocketTest, ShutdownWakesABlockedReceiveAndAccept) {
  ConnectPair();
  std::thread worker([&] {
    std::shared_ptr<unsigned char> data;
    EXPECT_EQ(helper_->Receive(data), -1);  // the serving side has no time-out
  });
  // Nothing makes sure the worker is already blocked. Receive has to give -1 both when the
  // shutdown interrupts it and when the shutdown came first.
  helper_->Shutdown();
  worker.join();
  EXPECT_FALSE(helper_->IsValid());

  // The same holds for Accept: this thread could not be joined if the shutdown left it waiting.
  std::thread acceptor([&] { EXPECT_FALSE(server_.Accept(std::make_shared<Socket>(path_))); });
  server_.Shutdown();
  acceptor.join();
}

TEST_F(HelperSocketTest, FailedConnectLogsClosesAndALaterAttemptSucceeds) {
  qn_test::LogCapture log;
  // A name other than the fixture's, so nothing is bound there yet and the connect fails with
  // ENOENT.
  const std::string otherPath = (dir_ / Socket::kQNMediaInfoSocketName).string();
  Socket daemon(otherPath, 1s, 1s);
  EXPECT_FALSE(daemon.ConnectToServer());
  EXPECT_TRUE(log.Contains("Connect to (" + otherPath + ") Error: " + std::to_string(ENOENT)));
  EXPECT_FALSE(daemon.IsValid());

  Socket server(otherPath);
  ASSERT_TRUE(server.InitSocketServer());
  // This is the object whose first attempt failed, so that failure must leave it able to open a
  // new socket.
  EXPECT_TRUE(daemon.ConnectToServer());
}

TEST_F(HelperSocketTest, ServerReplacesALeftoverFileAndKeepsItsSocketPrivate) {
  const std::string leftover = (dir_ / "left").string();
  // bind refuses a path that already exists, whatever kind of file it is, so the server has to
  // remove this one first.
  qn_test::WriteFile(leftover, "stale");
  Socket server(leftover);
  ASSERT_TRUE(server.InitSocketServer());
  struct stat info {};
  ASSERT_EQ(::stat(leftover.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // The mask drops the file type and leaves the permission bits: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600U);

  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);
}

TEST_F(HelperSocketTest, ServerSetupFailureNamesTheStep) {
  qn_test::LogCapture log;
  // The parent folder does not exist, so creating the socket succeeds and bind is the step that
  // fails.
  const std::string missing = (dir_ / "no-such-folder" / "sock").string();
  Socket server(missing);
  EXPECT_FALSE(server.InitSocketServer());
  EXPECT_TRUE(log.Contains("Socket " + missing + " failed to bind"));
  EXPECT_FALSE(server.IsValid());
}

TEST_F(HelperSocketTest, LongPathIsCutTo107Bytes) {
  const std::string folder = dir_.str() + "/";
  // Pads the path to 200 bytes. The folder has to be shorter than 107 bytes, so that the cut falls
  // within the run of p's and the shortened path still lies in the temporary folder.
  const std::string longPath = folder + std::string(200 - folder.size(), 'p');
  Socket server(longPath);
  ASSERT_TRUE(server.InitSocketServer());
  const std::string cut = longPath.substr(0, 107);
  struct stat info {};
  EXPECT_EQ(::stat(cut.c_str(), &info), 0);
  // Given the same long path, the client must cut it at the same byte to reach the server.
  Socket daemon(longPath, 1s, 1s);
  EXPECT_TRUE(daemon.ConnectToServer());
}

TEST_F(HelperSocketTest, AcceptTakesDescriptorZero) {
  // With standard input closed, the next accepted connection gets fd 0.
  Fd raw = RawConnect(path_);
  // The copy is asked for at 3 or above so it does not sit on a low number. The raw client is
  // connected before 0 is closed, otherwise it would take that number instead of the accepted
  // connection.
  Fd savedStdin(::fcntl(0, F_DUPFD_CLOEXEC, 3));
  ::close(0);
  auto helper = std::make_shared<Socket>(path_);
  const bool accepted = server_.Accept(helper);
  const int fd = helper->m_sock();
  std::shared_ptr<unsigned char> data;
  WriteAll(raw.get(), Header(1) + "z");
  const int got = helper->Receive(data);
  // Must come before dup2 puts standard input back: a later close through this object would hit
  // the restored descriptor 0. The results are kept in variables and checked only after that, so a
  // failed check can't leave the process without its input.
  helper->Close();
  ::dup2(savedStdin.get(), 0);
  EXPECT_TRUE(accepted);
  EXPECT_EQ(fd, 0);
  EXPECT_EQ(got, 1);
}

TEST(HelperSocketPath, FolderComesFromTheEnvironmentWithTmpAsDefault) {
  {
    // The braces end this override before the next one is made.
    const qn_test::ScopedEnvironmentVariable unset(Socket::kQNHelperSocketFolderVariable, std::nullopt);
    EXPECT_EQ(Socket::HelperSocketPath(Socket::kQNGDSocketName), "/tmp/qnGDProcesssSocket");
  }
  {
    const qn_test::ScopedEnvironmentVariable folder(Socket::kQNHelperSocketFolderVariable, "/run/q");
    EXPECT_EQ(Socket::HelperSocketPath(Socket::kQNMediaInfoSocketName), "/run/q/qnMediaInfoProcesssSocket");
  }
  // An empty value counts as unset, and the folder falls back to /tmp.
  const qn_test::ScopedEnvironmentVariable empty(Socket::kQNHelperSocketFolderVariable, "");
  EXPECT_EQ(Socket::HelperSocketFolder(), "/tmp");
}

// --- Peers of another user (needs root to become another user) ---

class ForeignPeerTest : public HelperSocketTest {
 protected:
  // A skip returns from SetUp before the base class has set up its server, and the test body is
  // not run.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr || nobody->pw_uid == 0) GTEST_SKIP() << "no unprivileged user";
    // Stored as plain numbers before any fork, because getpwnam is not among the calls a forked
    // child may make here.
    uid_ = nobody->pw_uid;
    gid_ = nobody->pw_gid;
    HelperSocketTest::SetUp();
    // Open the folder to the other user, so the peer check is what stops it.
    ASSERT_EQ(::chmod(dir_.str().c_str(), 0777), 0);
  }

  // Waits (bounded) for the child and gives its exit status, -1 if none.
  static int WaitChild(pid_t pid) {
    // 1000 rounds with a 10 ms pause make about ten seconds. After that the child is killed and
    // reaped, so a hanging peer fails the test instead of blocking it.
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      ::poll(nullptr, 0, 10);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }

  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

TEST_F(ForeignPeerTest, HelperRefusesAClientOfAnotherUser) {
  qn_test::LogCapture log;
  ASSERT_EQ(::chmod(path_.c_str(), 0777), 0);  // only the peer check is left
  const sockaddr_un address = AddressOf(path_);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The group is changed first, since a process that has given up root may no longer change it.
  // Exit code 10 means the change of user failed, 11 the connect, and 12 that the read met
  // something other than end of stream.
  if (child == 0) {
    // Async-signal-safe calls only: become the other user, connect, and
    // report whether the server closed the connection without a byte.
    if (::setgid(gid_) != 0 || ::setuid(uid_) != 0) ::_exit(10);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) ::_exit(11);
    char byte;
    ::_exit(::read(fd, &byte, 1) == 0 ? 0 : 12);
  }
  auto helper = std::make_shared<Socket>(path_);
  // The child's connect succeeds in the kernel; the refusal comes at Accept, which must also close
  // the connection so that the child reads end of stream and exits with 0.
  EXPECT_FALSE(server_.Accept(helper));
  EXPECT_FALSE(helper->IsValid());
  EXPECT_EQ(WaitChild(child), 0);
  EXPECT_TRUE(log.Contains("refused: uid " + std::to_string(uid_)));
}

TEST_F(ForeignPeerTest, DaemonRefusesAServerOfAnotherUser) {
  qn_test::LogCapture log;
  const std::string foreignPath = (dir_ / "foreign").string();
  const sockaddr_un address = AddressOf(foreignPath);
  // The child writes one byte into this pipe once it is listening, so the parent does not connect
  // to a path that isn't bound yet.
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Linux records a listener's credentials when listen is called, so the child has to become the
    // other user before that.
    if (::setgid(gid_) != 0 || ::setuid(uid_) != 0) ::_exit(10);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 1) != 0) {
      ::_exit(11);
    }
    if (::write(ready[1], "r", 1) != 1) ::_exit(12);
    const int peer = ::accept(fd, nullptr, nullptr);
    char byte;
    ::_exit(peer >= 0 && ::read(peer, &byte, 1) == 0 ? 0 : 13);
  }
  ::close(ready[1]);
  // The parent has closed its own write end, so a child that exits early ends the pipe: poll
  // returns at once and the read below gives 0, not 1. Otherwise the wait is limited to ten
  // seconds.
  pollfd watched{ready[0], POLLIN, 0};
  ASSERT_EQ(::poll(&watched, 1, 10000), 1);
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  Socket daemon(foreignPath, 2s, 2s);
  // The listener is there and accepts, so the differing user is what makes this fail. The child
  // exits with 0 only if the connection closes without a byte having been sent to it.
  EXPECT_FALSE(daemon.ConnectToServer());
  EXPECT_FALSE(daemon.IsValid());
  EXPECT_EQ(WaitChild(child), 0);
  EXPECT_TRUE(log.Contains("refused: uid " + std::to_string(uid_)));
}

}  // namespace
