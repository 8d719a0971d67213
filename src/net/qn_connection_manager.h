#pragma once
// Makes the daemon reachable and tells the cloud web service how to reach it.
//
// Created once by the daemon and kept across restarts of the run loop. All
// real work runs on the command thread that each start makes: first the start
// sequence (server uuid, reachability, registration with the cloud, then the
// client-protocol server), then one queued command at a time from a one-slot
// queue, until a Stop command ends the thread.
//
// Thread-safety: start and stop may be called from any thread and are
// serialised with each other; the accessors may be called from any thread.
// The command lock is held by the command thread while it works, so
// SetCommand from another thread waits until the thread is idle.

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "common/qn_mutex.h"
#include "common/qn_service.h"
#include "net/qn_connection_settings.h"

class QNUser;
class QNTCPServer;

enum class QNConnectionManagerState : int {
  STOPPED = 0,
  STARTED = 1,
  REGISTERING = 4,
  REGISTERED = 5,
  REGISTRATION_FAILED = 6,
  STOPPING = 7,
};

class QNConnectionManager : public QNService {
 public:
  enum ConnectionManagerCommand : int { kNone = 0, kStart = 1, kStop = 2, kRefreshRelay = 3, kRegisterServerInfo = 4 };
  static inline const std::string QNModuleName = "[Connection Manager] ";

  QNConnectionManager();
  explicit QNConnectionManager(const QNConnectionSettings& settings);
  ~QNConnectionManager() override;

  void start();
  void stop();

  const QNConnectionSettings& settings() const { return settings_; }
  QNConnectionManagerState state() const { return state_.load(); }
  int listening_port() const { return listening_port_.load(); }
  int relayed_port() const { return relayed_port_.load(); }
  std::string localAddress() const;
  std::string externalAddress() const;
  int externalPort() const;
  std::string relayedAddress() const;
  std::string tolvaneUUID() const;
  std::string tolvane_name() const;
  std::string local_hostname() const { return host_name_; }
  bool set_tolvane_name(const std::string& name);
  void setListeningPort(int port);
  void setManualPortForward(bool on);
  // The port the client-protocol server really listens on (0 asks the system
  // for a free one), or -1 while it is closed.
  int server_port() const;

  static std::string getExternalIpAddress();

 private:
  void SetCommand(int command);
  void ConnectionManagerThreadProc();
  void HandleCommand(int command);
  void HandleStart();
  void HandleStop();
  void initTolvaneUUID();
  void registerServerInfo();
  bool performRegisterServerRequest();
  void start_servers();
  void refreshHostname();
  std::shared_ptr<const QNUser> user() const;
  std::shared_ptr<QNTCPServer> server() const;

  const QNConnectionSettings settings_;
  std::string host_name_;
  std::atomic<int> listening_port_;
  std::atomic<int> relayed_port_;
  std::atomic<bool> manual_port_forwarding_{false};
  std::atomic<QNConnectionManagerState> state_{QNConnectionManagerState::STOPPED};
  std::atomic<bool> stop_flag_{false};

  // Lock order: lifecycle, then command, then texts.
  mutable QNMutex texts_mutex_;
  std::string server_uuid_ GUARDED_BY(texts_mutex_);
  std::string relayed_address_ GUARDED_BY(texts_mutex_);
  std::string external_address_ GUARDED_BY(texts_mutex_);
  std::shared_ptr<const QNUser> user_ GUARDED_BY(texts_mutex_);
  // Made and used by the command thread; server_port() reads it from others.
  std::shared_ptr<QNTCPServer> server_ GUARDED_BY(texts_mutex_);

  QNMutex lifecycle_mutex_ ACQUIRED_BEFORE(command_mutex_);  // serialises start and stop
  std::thread command_thread_ GUARDED_BY(lifecycle_mutex_);
  // Held by the command thread while it works; recursive, so that work done
  // on the command thread may itself queue a command.
  QNRecursiveMutex command_mutex_ ACQUIRED_BEFORE(texts_mutex_);
  QNRecursiveCondVar command_condition_;
  int command_slot_ GUARDED_BY(command_mutex_) = kNone;
};
