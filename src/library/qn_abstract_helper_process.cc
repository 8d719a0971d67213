/*
 * Keeps one helper program running and carries requests to it over Unix sockets, one connection
 * per calling thread. A start spawns the child and a monitor thread, which blocks until the child
 * ends and then loops through a restart. An exchange waits for the ready state, connects, checks
 * that the peer is the current child, and sends and receives; a failure may make the helper quit
 * so that the monitor replaces it. The generation counter ties connections to the child they were
 * made to, so a late failure cannot hit a newer helper. State changes are signalled on
 * readyCondition_, and slow waits on the child run without mutex_, because the monitor needs that
 * mutex to make progress.
 */
#include "library/qn_abstract_helper_process.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "common/qn_constants.h"
#include "common/qn_errno_text.h"
#include "common/qn_lock.h"
#include "common/qn_log_text.h"
#include "common/qn_logger.h"
#include "common/qn_method_scope_logger.h"
#include "common/qn_unique_file.h"
#include "common/qn_utils.h"
#include "library/qn_helper_child_process.h"
#include "library/qn_pid_fd.h"

namespace {

// Counts the first try as well, so a request is repeated at most twice.
constexpr int kMaxAttempts = 3;
constexpr std::chrono::milliseconds kConnectRetryPause{100};

// An unreadable link gives an empty path, which the caller gets instead of an exception.
std::filesystem::path OwnProgramFolder() {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : exe.parent_path();
}

// The folder need not exist. With /opt as the working directory, "helpers/../bin" becomes
// "/opt/bin". If the working directory cannot be determined, the folder comes back unchanged and
// may still be relative.
std::filesystem::path AbsoluteFolder(const std::filesystem::path& folder) {
  if (folder.empty()) {
    return OwnProgramFolder();
  }
  std::error_code error;
  const auto absolute = std::filesystem::absolute(folder, error);
  return error ? folder : absolute.lexically_normal();
}

// A program file that someone other than root or the daemon's user could have
// replaced is not run: the daemon runs as root on the NAS.
bool ProgramFileIsTrusted(const struct stat& info) {
  // Mode 0755 passes, while 0775 fails on the group write bit and 0757 on the write bit for
  // others. The caller fills info with stat, which follows symbolic links, so the target file is
  // judged and not the link.
  return S_ISREG(info.st_mode) && (info.st_uid == 0 || info.st_uid == geteuid()) &&
         (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The pid written in a lock file; empty when there is none.
std::optional<pid_t> PidFromLockFile(const std::filesystem::path& path) {
  const QNUniqueFile in = QNOpenFileForReading(path.string());
  if (!in) {
    return std::nullopt;
  }
  // The buffer starts zeroed and at most 1023 bytes are read, so the text stays terminated even
  // when the file is longer. An empty or unreadable file leaves an empty text.
  char text[1024] = {};
  (void)std::fread(text, 1, sizeof(text) - 1, in.get());
  const std::optional<long long> value = LeadingNumber(text);
  // The range is checked before the narrowing cast. Zero and negative numbers are refused because
  // signal calls take them to mean process groups rather than one process.
  if (!value || *value <= 0 || *value > INT32_MAX) {
    return std::nullopt;
  }
  return static_cast<pid_t>(*value);
}

// True when the process runs the given program file under our user.
bool ProcessRunsProgram(pid_t pid, const std::filesystem::path& program) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  struct stat info {};
  // The owner of the /proc entry is normally the effective user of the process; a failing stat
  // means that the process is already gone.
  if (stat(proc.c_str(), &info) != 0 || info.st_uid != geteuid()) {
    return false;
  }
  std::error_code error;
  const auto exe = std::filesystem::read_symlink(proc / "exe", error);
  if (error) {
    return false;
  }
  // The exe link holds a resolved path, so the expected path must have its symbolic links resolved
  // too, or equal files would compare as different. If the program file was deleted or replaced
  // since that process started, the link no longer matches and the answer is false.
  const auto expected = std::filesystem::canonical(program, error);
  return !error && exe == expected;
}

}  // namespace

QNAbstractHelperProcess::QNAbstractHelperProcess(int logLevel, std::filesystem::path logFolder,
                                                 std::filesystem::path helperFolder, Timing timing)
    : logLevel_(logLevel),
      logFolder_(std::move(logFolder)),
      helperFolder_(AbsoluteFolder(helperFolder)),
      timing_(timing) {}

QNAbstractHelperProcess::~QNAbstractHelperProcess() {
  std::string name;
  bool running;
  {
    // The lock covers only the reads and is released before Stop, which takes mutex_ itself.
    QNMutexLock lock(mutex_);
    name = name_;
    running = child_ != nullptr && state_ != kStopped;
  }
  // The subclass is gone by now: Stop uses only the names captured at the
  // start, never the virtual operations.
  if (running) {
    Stop(false, name);
  }
  // Needed even when nothing was running: a monitor that ended by itself still has a thread to
  // join. After Stop has joined it, this finds an empty thread object.
  JoinMonitor();
  cleanSocketMap();
}

std::filesystem::path QNAbstractHelperProcess::ResolveHelperFolder() {
  // A variable that is set but empty has the same effect as an unset one, because AbsoluteFolder
  // maps an empty path to the daemon's own folder.
  const char* folder = std::getenv(kQNHelperProcessesPathVariable);
  return AbsoluteFolder(folder == nullptr ? std::filesystem::path() : std::filesystem::path(folder));
}

bool QNAbstractHelperProcess::StartProcess() {
  QN_METHOD_SCOPE();
  QNMutexLock lock(mutex_);
  name_ = ProcessName();
  // If getProcessPath returned an absolute path, the path operator would discard helperFolder_ and
  // use that path alone.
  programPath_ = helperFolder_ / getProcessPath();
  // All four conditions must hold. During a restart back-off the old child is already reaped, so a
  // call then starts a new helper at once, and the waiting monitor wakes and adopts it.
  if (child_ != nullptr && !child_->reaped() && monitorActive_ && state_ != kStopped) {
    // Its monitor watches the running helper; a second one would be unwatched.
    QN_LOG_WARN("Helper Process - " << name_ << " already running with pid " << child_->pid());
    return true;
  }
  return StartLocked();
}

// The order matters: the file checks come before anything is spawned, the child is recorded before
// a monitor can look for it, and kReady is published last. A failed check or spawn leaves child_
// and generation_ as they were.
bool QNAbstractHelperProcess::StartLocked() {
  struct stat info {};
  if (stat(programPath_.c_str(), &info) != 0) {
    QN_LOG_ERROR("Helper Process - " << name_ << " process not found!");
    pid_ = -1;
    return false;
  }
  if (!ProgramFileIsTrusted(info)) {
    QN_LOG_ERROR("Helper Process - " << name_ << " program " << QNLogText(programPath_.string())
                                     << " is not a regular file of root or the daemon's user, or others may write it");
    pid_ = -1;
    return false;
  }
  // With level 3 and an existing log folder /var/log/x, the arguments after the program path are
  // -l 3 -o /var/log/x. Without an existing folder, the -o pair is left out and the helper still
  // starts.
  std::vector<std::string> argv{programPath_.string(), "-l", std::to_string(logLevel_)};
  std::error_code error;
  if (!logFolder_.empty() && std::filesystem::is_directory(logFolder_, error)) {
    argv.push_back("-o");
    argv.push_back(logFolder_.string());
  }
  const std::string failureLine = "ERROR: Helper Process - " + name_ + " Execl() failed!\n";
  auto child = QNHelperChildProcess::Start(argv, failureLine);
  if (child == nullptr) {
    QN_LOG_ERROR("Helper Process - " << name_ << " fork() failed! " << ErrnoText(errno));
    return false;
  }
  child_ = child;
  // The first helper gets generation 1, so the initial quitGeneration_ of 0 matches no started
  // helper.
  ++generation_;
  pid_ = child->pid();
  QN_LOG_INFO("Process [" << name_ << "] [" << QNLogText(logFolder_.string()) << "] ["
                          << QNLogText(programPath_.string()) << "] Started");
  // When a restart calls this, the monitor is the calling thread itself and goes on with the new
  // child, so no second thread is made.
  if (!monitorActive_) {
    // A finished monitor has cleared monitorActive_ as its last step under
    // this mutex, so joining it here cannot wait on us.
    monitor_.Join();
    if (!monitor_.Start([this, child, name = name_] { ProcessMonitor(child, name); })) {
      // Unwatched, the helper would be neither restarted nor collected:
      // dropping the last handle kills and reaps it.
      QN_LOG_ERROR("Helper Process - " << name_ << " monitor not started: " << ErrnoText(errno));
      child_ = nullptr;
      pid_ = -1;
      return false;
    }
    // Setting this after the thread has started loses nothing: the new monitor can clear the flag
    // only under mutex_, which is held here.
    monitorActive_ = true;
  }
  set_process_limit(name_, child->pid());
  // WaitReady reads the state without the lock, so this store must come after the child, its
  // generation and its limit are in place.
  state_ = kReady;
  readyCondition_.SignalAll();
  return true;
}

void QNAbstractHelperProcess::ProcessMonitor(std::shared_ptr<QNHelperChildProcess> child, std::string name) {
  // Lives as long as this monitor thread, so the count carries over from one restart to the next
  // and begins at zero with a new monitor.
  int quickEnds = 0;
  while (child != nullptr) {
    const int status = child->Reap();
    QN_LOG_DEBUG("Helper Process - " << name << ": Process Monitor finished with: " << status);
    // The lock holder is dealt with before the restart; otherwise the new helper would probably
    // meet the same lock and end with 2 again.
    if (status == 2) {
      EndOtherInstance(name, child->pid());
    }
    child = RestartProcess(child, name, quickEnds);
  }
}

std::shared_ptr<QNHelperChildProcess> QNAbstractHelperProcess::RestartProcess(
    const std::shared_ptr<QNHelperChildProcess>& ended, const std::string& name, int& quickEnds) {
  QNMutexLock lock(mutex_);
  // Clearing the flag and signalling lets WaitReady and InternalStopProcess return at once,
  // instead of waiting out their time for a restart that will not come.
  auto finish = [&]() REQUIRES(mutex_) -> std::shared_ptr<QNHelperChildProcess> {
    monitorActive_ = false;
    readyCondition_.SignalAll();
    return nullptr;
  };
  if (stop_) {
    return finish();
  }
  if (child_ != ended) {
    // Someone started a new helper meanwhile: watch that one.
    return child_;
  }
  state_ = kRestarting;
  readyCondition_.SignalAll();

  // child_ is still the ended helper here, so generation_ is the number of that helper and not of
  // a successor.
  const bool requested = quitGeneration_ == generation_;
  const auto lived = std::chrono::steady_clock::now() - ended->started();
  // The first quick end gives 1 and restarts without a pause; the second gives 2 and starts the
  // back-off. A helper that lived long enough, or was made to quit, resets the count to 0.
  quickEnds = (requested || lived >= timing_.quickExit) ? 0 : quickEnds + 1;
  if (quickEnds > 1) {
    // A helper that keeps ending at once (no permission, a lock it never
    // gets) must not be restarted in a tight loop.
    auto pause = timing_.restartBackoff;
    // With a base of 1000 ms and a cap of 5000 ms, counts 2, 3, 4 and 5 give 1000, 2000, 4000 and
    // 5000 ms. Doubling stops once the cap is reached, so a large count cannot overflow the pause.
    for (int i = 2; i < quickEnds && pause < timing_.restartBackoffCap; ++i) {
      pause *= 2;
    }
    pause = std::min(pause, timing_.restartBackoffCap);
    QN_LOG_WARN("Helper Process - " << name << " ended at once " << quickEnds << " times; restarting in "
                                    << pause.count() << " ms");
    (void)readyCondition_.WaitFor(lock, pause, [&]() REQUIRES(mutex_) { return stop_.load() || child_ != ended; });
    // The wait released mutex_, so a stop or a new start may have happened in between and both
    // must be tested again.
    if (stop_) {
      return finish();
    }
    if (child_ != ended) {
      return child_;
    }
  }
  QN_METHOD_SCOPE();
  // Takes socketMutex_ while mutex_ is held, which is the declared lock order. Threads still
  // blocked on the old helper are woken with reset set, so they retry without asking for another
  // quit.
  cleanSocketMap();
  // A failed start ends the monitor, so no further restart is tried until StartProcess is called
  // again.
  if (!StartLocked()) {
    return finish();
  }
  return child_;
}

void QNAbstractHelperProcess::EndOtherInstance(const std::string& name, pid_t ownPid) {
  QN_LOG_DEBUG("Helper Process - " << name << " already running. Getting PID");
  std::filesystem::path program;
  {
    // The path is copied so that mutex_ is free during the wait below, which can last the whole
    // stop grace.
    QNMutexLock lock(mutex_);
    program = programPath_;
  }
  const auto lockFile = std::filesystem::path(qn_lock_folder()) / (name + ".pid");
  const auto pid = PidFromLockFile(lockFile);
  if (!pid) {
    QN_LOG_WARN("Helper Process - no pid in lock file " << QNLogText(lockFile.string()));
    return;
  }
  QN_LOG_DEBUG("Helper Process - pid found: " << *pid);
  // Leaves out the init process, the child that just ended, whose number the file may hold, and
  // the daemon itself.
  if (*pid <= 1 || *pid == ownPid || *pid == getpid()) {
    return;
  }
  // The pidfd pins the process, so the check below and the signal reach the
  // same one even if the number is reused meanwhile.
  const QNPidFd other(*pid);
  if (!other.valid()) {
    return;
  }
  if (!ProcessRunsProgram(*pid, program)) {
    QN_LOG_WARN("Helper Process - pid " << *pid << " of the lock file is not " << QNLogText(program.string())
                                        << "; left alone");
    return;
  }
  QN_LOG_DEBUG("Helper Process - sending KILL -INT to pid " << *pid);
  other.Signal(SIGINT);
  QN_LOG_DEBUG("Helper Process - waiting pid " << *pid << " to finish");
  // The result only decides the log line; the monitor goes on to restart the helper either way.
  if (!other.WaitExit(timing_.stopGrace)) {
    QN_LOG_WARN("Helper Process - pid " << *pid << " did not end within the grace period");
  }
}

void QNAbstractHelperProcess::StopProcess() { Stop(false, ProcessName()); }

void QNAbstractHelperProcess::ForceStopProcess() { Stop(true, ProcessName()); }

void QNAbstractHelperProcess::Stop(bool force, const std::string& name) {
  if (force) {
    QN_LOG_INFO("Helper Process - Forcing process " << name << " to stop.");
  } else {
    QN_LOG_INFO("Helper Process - Stoping process " << name);
  }
  std::shared_ptr<QNHelperChildProcess> child;
  {
    QNMutexLock lock(mutex_);
    // Returning here leaves stop_ unset, so a stop before the first start does not disable later
    // restarts.
    if (child_ == nullptr) {
      QN_LOG_ERROR("Helper Process - " << name << " process not started!");
      return;
    }
    child = child_;
    // Must be set before the child is signalled, or the monitor could take its end for a failure
    // and start it again.
    stop_ = true;
    // Senders give up from here on, not only once the helper is gone.
    state_ = kStopped;
    readyCondition_.SignalAll();
  }
  cleanSocketMap();
  // Runs without mutex_: the monitor has to take it after reaping the child, and JoinMonitor below
  // waits for exactly that.
  EndChild(*child, force ? SIGKILL : SIGTERM, name);
  JoinMonitor();
  state_ = kStopped;
  QN_LOG_INFO("Helper Process - Process " << name << " Stoped.");
}

// Blocks for at most two grace periods, one after the first signal and one after SIGKILL; with a
// grace of 5 s that is about 10 s.
void QNAbstractHelperProcess::EndChild(const QNHelperChildProcess& child, int sig, const std::string& name) {
  const pid_t pid = child.pid();
  if (sig != SIGKILL) {
    QN_LOG_DEBUG("Sending " << (sig == SIGTERM ? "SIGTERM" : "SIGQUIT") << " to " << pid);
    child.Signal(sig);
    if (child.WaitExit(timing_.stopGrace)) {
      QN_LOG_DEBUG("Process " << pid << " ended");
      return;
    }
  }
  QN_LOG_DEBUG("Sending SIGKILL to " << pid);
  child.Signal(SIGKILL);
  if (!child.WaitExit(timing_.stopGrace)) {
    QN_LOG_ERROR("Helper Process - " << name << " pid " << pid << " did not end after SIGKILL");
  }
}

void QNAbstractHelperProcess::JoinMonitor() {
  QNThread monitor;
  {
    QNMutexLock lock(mutex_);
    // A thread that joined itself would never return, so a call from the monitor leaves the thread
    // object in place.
    if (monitor_.IsCurrent()) {
      return;
    }
    // Moved out so that the join happens without mutex_, which the monitor needs in RestartProcess
    // before it can end.
    monitor = std::move(monitor_);
  }
  monitor.Join();
}

void QNAbstractHelperProcess::InternalStopProcess(uint64_t generation) {
  std::shared_ptr<QNHelperChildProcess> child;
  {
    QNMutexLock lock(mutex_);
    // If a connection of generation 4 fails after the restart made generation 5, the numbers
    // differ and the new helper is left running.
    if (generation_ != generation || stop_ || child_ == nullptr) {
      return;  // already restarted, or stopping anyway
    }
    child = child_;
    quitGeneration_ = generation;
    state_ = kRestarting;
    readyCondition_.SignalAll();
  }
  // Other threads' connections to the same helper are marked reset first, so that when they fail
  // they just try again.
  cleanSocketMap();
  EndChild(*child, SIGQUIT, ProcessName());
  // The monitor restarts it; the caller's next attempt needs the new one.
  QNMutexLock lock(mutex_);
  (void)readyCondition_.WaitFor(lock, timing_.readyWait, [&]() REQUIRES(mutex_) {
    // Ends on a stop, on a monitor that gave up, or on a newer ready helper. Being ready alone is
    // not enough, since it must not be the helper that was told to quit. On a timeout the caller
    // simply goes on to its next attempt.
    return state_ == kStopped || !monitorActive_ || (generation_ != generation && state_ == kReady);
  });
}

bool QNAbstractHelperProcess::WaitReady() {
  // The usual case takes no lock; the state can still change right after, which Connect handles in
  // its own loop.
  if (state_ == kReady) {
    return true;
  }
  QNMutexLock lock(mutex_);
  (void)readyCondition_.WaitFor(lock, timing_.readyWait, [this]() REQUIRES(mutex_) {
    return state_ == kReady || state_ == kStopped || !monitorActive_;
  });
  return state_ == kReady;
}

size_t QNAbstractHelperProcess::ConnectionCount() const {
  QNMutexLock lock(socketMutex_);
  return sockets_.size();
}

std::shared_ptr<QNAbstractHelperProcess::Connection> QNAbstractHelperProcess::getSocket(std::thread::id threadId) {
  {
    QNMutexLock lock(socketMutex_);
    const auto it = sockets_.find(threadId);
    if (it != sockets_.end()) {
      if (it->second->socket->IsValid()) {
        return it->second;
      }
      // A connection that failed earlier is dropped and made anew, so one
      // failed exchange does not fail every later one of this thread.
      sockets_.erase(it);
    }
  }
  // Called after socketMutex_ is released, because Connect can wait long and takes mutex_, which
  // must not be acquired while socketMutex_ is held.
  return Connect(threadId);
}

std::shared_ptr<QNAbstractHelperProcess::Connection> QNAbstractHelperProcess::Connect(std::thread::id threadId) {
  if (!WaitReady()) {
    return nullptr;
  }
  auto socket = CreateSocket();
  if (socket == nullptr) {
    return nullptr;
  }
  socket->set_transfer_timeout(timing_.receiveTimeout);
  // The clock starts after WaitReady, so time spent waiting for a restart does not shorten the
  // time for connecting.
  const auto deadline = std::chrono::steady_clock::now() + timing_.connectTimeout;
  std::optional<uint64_t> generation;
  for (;;) {
    if (socket->ConnectToServer()) {
      generation = PeerGeneration(*socket);
      if (generation) {
        break;
      }
      // Reached when something answered but was not the current child; the same socket object is
      // then used for the next try.
      socket->Close();
    }
    // A helper just started may not listen yet.
    QNMutexLock lock(mutex_);
    // Gives up when the next try would fall after the deadline. With a timeout of 250 ms and tries
    // that fail at once at 0, 100 and 200 ms, the third is the last, since 300 exceeds 250.
    if (state_ != kReady || std::chrono::steady_clock::now() + kConnectRetryPause > deadline) {
      return nullptr;
    }
    (void)readyCondition_.WaitFor(lock, kConnectRetryPause, [this] { return state_ == kStopped; });
  }
  auto connection = std::make_shared<Connection>();
  connection->socket = std::move(socket);
  connection->generation = *generation;
  QNMutexLock lock(socketMutex_);
  sockets_[threadId] = connection;
  QN_LOG_DEBUG("Add socket for [" << ProcessName() << "] Thread/socket count:" << sockets_.size());
  return connection;
}

std::optional<uint64_t> QNAbstractHelperProcess::PeerGeneration(const QNProcessHelperSocket& socket) const {
  ucred peer{};
  socklen_t length = sizeof(peer);
  if (getsockopt(socket.m_sock(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    return std::nullopt;
  }
  // The pid comparison and the generation are read under one lock, so the number returned belongs
  // to the child that was compared.
  QNMutexLock lock(mutex_);
  if (child_ == nullptr || peer.pid != child_->pid()) {
    QN_LOG_ERROR("Helper Process - peer pid " << peer.pid << " on " << QNLogText(socket.path())
                                              << " is not our helper");
    return std::nullopt;
  }
  return generation_;
}

QNAbstractHelperProcess::Attempt QNAbstractHelperProcess::ExchangeOnce(const unsigned char* request, unsigned length,
                                                                       std::shared_ptr<unsigned char>& reply,
                                                                       int& result) {
  const auto threadId = std::this_thread::get_id();
  const auto connection = getSocket(threadId);
  if (connection == nullptr) {
    result = 0;
    return Attempt::kGiveUp;
  }
  const bool sent = connection->socket->Send(request, length);
  const int received = sent ? connection->socket->Receive(reply) : -1;
  // A length of 0 is ambiguous: on a socket that is still valid it is an empty reply, on an
  // invalid one the connection was lost and the attempt failed.
  if (received > 0 || (received == 0 && connection->socket->IsValid())) {
    result = received;
    return Attempt::kReply;
  }
  DropConnection(threadId, connection);
  if (connection->cancelled) {
    result = 0;
    return Attempt::kGiveUp;
  }
  result = -1;
  // A helper that took the request and failed to answer is stuck or broken:
  // it is made to quit and started again. A closed connection (failed send,
  // reply cut short) is only made anew; a restart or stop that reset the
  // connection is under way already.
  if (sent && received == -1 && !connection->reset && state_ != kStopped) {
    InternalStopProcess(connection->generation);
  }
  return Attempt::kFailed;
}

int QNAbstractHelperProcess::ExecuteCommandInternal(const unsigned char* request, unsigned length,
                                                    std::shared_ptr<unsigned char>& reply) {
  int result = -1;
  // A failed attempt sends the whole request again, so a helper may receive the same request up to
  // three times.
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    if (state_ == kStopped) {
      break;
    }
    if (ExchangeOnce(request, length, reply, result) != Attempt::kFailed) {
      break;
    }
  }
  return result;
}

void QNAbstractHelperProcess::DropConnection(std::thread::id threadId, const std::shared_ptr<Connection>& connection) {
  QNMutexLock lock(socketMutex_);
  const auto it = sockets_.find(threadId);
  // The entry is erased only if it is still this connection; another thread may already have
  // removed it through StopCommunication or cleanSocketMap.
  if (it != sockets_.end() && it->second == connection) {
    sockets_.erase(it);
  }
}

void QNAbstractHelperProcess::StopCommunication(std::thread::id threadId) {
  QNMutexLock lock(socketMutex_);
  const auto it = sockets_.find(threadId);
  if (it == sockets_.end()) {
    return;
  }
  // The owner thread may be blocked on it: shut it down to wake that thread;
  // the descriptor is closed when the owner lets go.
  it->second->cancelled = true;
  it->second->socket->Shutdown();
  sockets_.erase(it);
  QN_LOG_DEBUG("Remove socket for [" << ProcessName() << "] Thread/socket count:" << sockets_.size());
}

void QNAbstractHelperProcess::cleanSocketMap() {
  QNMutexLock lock(socketMutex_);
  for (auto& entry : sockets_) {
    // As with cancelled, the flag must precede the shutdown, or the woken thread could ask for the
    // helper to quit again.
    entry.second->reset = true;
    entry.second->socket->Shutdown();
  }
  // Drops only the map's references; a thread in the middle of an exchange keeps its connection
  // object alive until it returns.
  sockets_.clear();
}
