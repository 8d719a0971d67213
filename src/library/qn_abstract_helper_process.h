#pragma once
// The daemon-side supervisor of one helper program (quarnel_gd or
// quarnel_mediainfo): it starts the program, watches it from a monitor
// thread, starts it again when it ends without being asked (backing off when
// it keeps ending at once), stops it on request (SIGTERM, then SIGKILL after
// the grace period) or by force, and carries out request/reply exchanges over
// one connection per daemon thread, with up to three attempts each.
//
// Owns: the current child process (signalled only through its pidfd, waited
// for only by the monitor thread), the monitor thread, and the map from
// thread id to that thread's connection.
//
// Threads: StartProcess, StopProcess and ForceStopProcess come from the
// registry's callers and the thumbnail job stack; exchanges come from any
// daemon thread, each on its own connection; StopCommunication from any
// thread. Every wait on the helper is bounded (connect, receive, ready wait,
// stop grace). Lock order: mutex_ before socketMutex_ (annotated below).
//
// Subclasses name the program, the process and the socket; they must be
// constructed complete before StartProcess, since the monitor thread uses the
// names captured at each start.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/qn_mutex.h"
#include "common/qn_process_helper_socket.h"
#include "common/qn_thread.h"
#include "common/qn_thread_annotations.h"
#include "library/qn_helper_process_timing.h"

class QNHelperChildProcess;

class QNAbstractHelperProcess {
 public:
  enum State { kCreated = 1, kReady = 2, kRestarting = 4, kStopped = 5 };

  using Timing = QNHelperProcessTiming;

  // The helper folder is made absolute; an empty one means the folder of the
  // daemon's own program file.
  QNAbstractHelperProcess(int logLevel, std::filesystem::path logFolder, std::filesystem::path helperFolder,
                          Timing timing = Timing());
  QNAbstractHelperProcess(const QNAbstractHelperProcess&) = delete;
  QNAbstractHelperProcess& operator=(const QNAbstractHelperProcess&) = delete;
  // Stops a helper that is still running (StopProcess) and joins the monitor.
  virtual ~QNAbstractHelperProcess();

  // The helper folder the daemon uses: $QUARNEL_HELPER_PROCESSES_PATH made
  // absolute, or the folder of the daemon's own program file when unset.
  static std::filesystem::path ResolveHelperFolder();

  // Starts the program; true when a child process was started. The CPU limit
  // of the settings is applied to it.
  [[nodiscard]] bool StartProcess();
  // Stop on request: connections shut down, SIGTERM, SIGKILL after the stop
  // grace; the helper is not started again.
  void StopProcess();
  // Immediate stop with SIGKILL. The stop flag stays set, so after a later
  // StartProcess the helper is no longer restarted when it ends by itself.
  void ForceStopProcess();
  bool IsProcessReady() const { return state_ == kReady; }
  int state() const { return state_; }
  // The bounds of every wait on the helper.
  const Timing& timing() const { return timing_; }
  // The current helper's process id; -1 after a start that found no program
  // file, 0 before the first start.
  pid_t pid() const { return pid_; }

  // Closes and forgets the connection of that thread. A thread blocked in an
  // exchange on it returns with a result of 0, and the helper is left alone.
  void StopCommunication(std::thread::id threadId);

  // Number of connections in the map (for the log lines and tests).
  size_t ConnectionCount() const;

  virtual const char* getProcessPath() const = 0;
  virtual std::string ProcessName() const = 0;
  virtual std::shared_ptr<QNProcessHelperSocket> CreateSocket() = 0;

 protected:
  // One exchange on the calling thread's connection: the reply length (0 or
  // more, with reply set), 0 when the helper could not be reached or the
  // connection was closed by StopCommunication, or -1 when the helper was
  // stopped before the first attempt or all three attempts failed.
  int ExecuteCommandInternal(const unsigned char* request, unsigned length, std::shared_ptr<unsigned char>& reply);

 private:
  // A thread's connection and the helper generation it was made to.
  struct Connection {
    std::shared_ptr<QNProcessHelperSocket> socket;
    uint64_t generation = 0;
    // Set when the connection was shut down from outside: by
    // StopCommunication (the exchange ends) or by a restart or stop (the
    // attempt failed).
    std::atomic<bool> cancelled{false};
    std::atomic<bool> reset{false};
  };
  enum class Attempt { kReply, kFailed, kGiveUp };

  // Spawns a child with the captured names. Starts the monitor thread when
  // none runs. False when nothing was started.
  bool StartLocked() REQUIRES(mutex_);
  // The monitor thread: waits for the child, then restarts it, for as long
  // as restarts are wanted. name is the one captured at the start.
  void ProcessMonitor(std::shared_ptr<QNHelperChildProcess> child, std::string name);
  // After the helper ended: waits out the back-off and starts it again.
  // Returns the child to watch next, or empty when the monitor should end.
  std::shared_ptr<QNHelperChildProcess> RestartProcess(const std::shared_ptr<QNHelperChildProcess>& ended,
                                                       const std::string& name, int& quickEnds);
  // Exit status 2: another instance of the program holds its lock. The
  // holder named in the lock file gets SIGINT when it really runs this
  // program under our user.
  void EndOtherInstance(const std::string& name, pid_t ownPid) EXCLUDES(mutex_);
  // After a failed receive on a connection of that generation: SIGQUIT
  // (SIGKILL after the grace) and a wait for the monitor's restart.
  void InternalStopProcess(uint64_t generation);
  // Common part of StopProcess, ForceStopProcess and the destructor.
  void Stop(bool force, const std::string& name);
  // Sends sig (SIGTERM or SIGQUIT) and, when the helper has not ended
  // within the stop grace, SIGKILL; SIGKILL alone for sig SIGKILL.
  void EndChild(const QNHelperChildProcess& child, int sig, const std::string& name);
  void JoinMonitor();

  // Waits (bounded) until the helper is ready; false when it is stopped, no
  // restart is under way, or the wait ran out.
  bool WaitReady();
  std::shared_ptr<Connection> getSocket(std::thread::id threadId);
  std::shared_ptr<Connection> Connect(std::thread::id threadId);
  // The generation of the current child when the connected peer is it.
  std::optional<uint64_t> PeerGeneration(const QNProcessHelperSocket& socket) const;
  Attempt ExchangeOnce(const unsigned char* request, unsigned length, std::shared_ptr<unsigned char>& reply,
                       int& result);
  void DropConnection(std::thread::id threadId, const std::shared_ptr<Connection>& connection);
  // Shuts every connection down (their attempts may be repeated) and empties
  // the map.
  void cleanSocketMap();

  const int logLevel_;
  const std::filesystem::path logFolder_;
  const std::filesystem::path helperFolder_;
  const Timing timing_;

  std::atomic<int> state_{kCreated};
  std::atomic<bool> stop_{false};
  std::atomic<pid_t> pid_{0};

  // The ready mutex: the current child, the generation, the monitor thread,
  // and the names captured at the start.
  mutable QNMutex mutex_ ACQUIRED_BEFORE(socketMutex_);
  QNCondVar readyCondition_;
  std::shared_ptr<QNHelperChildProcess> child_ GUARDED_BY(mutex_);
  uint64_t generation_ GUARDED_BY(mutex_) = 0;
  QNThread monitor_ GUARDED_BY(mutex_);
  bool monitorActive_ GUARDED_BY(mutex_) = false;
  std::string name_ GUARDED_BY(mutex_);
  std::filesystem::path programPath_ GUARDED_BY(mutex_);
  // The generation that was made to quit after a failed receive: its end is
  // not an end "by itself" and earns no back-off.
  uint64_t quitGeneration_ GUARDED_BY(mutex_) = 0;

  mutable QNMutex socketMutex_;
  std::map<std::thread::id, std::shared_ptr<Connection>> sockets_ GUARDED_BY(socketMutex_);
};
