#pragma once
// Makes the daemon reachable and tells the cloud web service how to reach it.
//
// Created once by the daemon and kept across restarts of the run loop. All
// real work runs on the command thread that each start makes: first the start
// sequence (server uuid, router port mapping, the choice between direct and
// relayed reachability, registration with the cloud, then the
// client-protocol server), then one queued command at a time, until a Stop
// command ends the thread. Two monitor threads, from construction to
// destruction, restart the manager (stop, then start) when the router's
// external address changes, when the external endpoint does not answer a
// ping of this server, or when no endpoint is known at all.
//
// Each step with a peer outside the machine ends by a deadline of the
// settings, and then fails as a refusal would: the relay agent dialogue as
// a whole (connect and handshake included), each relay server (connect,
// handshake, the wait for its port), and the relay servers of the agent's
// list in all. So the client-protocol server opens within a bounded time
// whatever the agent or the relays do. A router mapping that gave no
// external port does not make the server direct, even when the router's
// address is the one the cloud sees: it takes the relayed path (and the
// address monitor, finding no external port to ping, restarts it at each
// check).
//
// Thread-safety: start and stop may be called from any thread and are
// serialised with each other; a second start while a command thread runs
// does nothing. Commands are handed over without waiting: the command
// thread works without holding the queue's lock, so a rename on the control
// port or a relay callback never waits for a start sequence. A queued Stop
// is never replaced by a later command. stop ends the start sequence early
// at any of its waits: it closes the relay agent's connection and wakes the
// wait for the relay port (whose connection is then stopped), which ends a
// connect, a handshake or a read in progress at once; a cloud call in
// progress ends within its own bounds. The accessors may be called from any
// thread. The relay server connection's observer is cleared before it is
// stopped, so its callbacks never run into a stop.
//
// The class is written in three files, one a role: qn_connection_manager.cc
// (construction, start and stop, the command queue and its thread, the
// accessors), qn_connection_manager_start.cc (the start sequence: uuid, port
// forwarding, direct or relayed, the relay set-up and its callbacks, the
// registration, the client-protocol server) and
// qn_connection_manager_monitors.cc (the two monitors and the self-ping).

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/qn_mutex.h"
#include "common/qn_service.h"
#include "common/qn_thread.h"
#include "net/qn_connection_settings.h"
#include "net/qn_relay_server_connection_observer.h"

class QNUser;
class QNTCPServer;
class QNPortMapper;
class QNPortMapping;
class QNRequestPing;
class QNAgentConnectionHandler;
class QNRelayServerConnectionHandler;

enum class QNConnectionManagerState : int {
  STOPPED = 0,
  STARTED = 1,
  REGISTERING = 4,
  REGISTERED = 5,
  REGISTRATION_FAILED = 6,
  STOPPING = 7,
};

class QNConnectionManager : public QNService, public QNRelayServerConnectionObserver {
 public:
  enum ConnectionManagerCommand : int { kNone = 0, kStart = 1, kStop = 2, kRefreshRelay = 3, kRegisterServerInfo = 4 };
  using Clock = std::chrono::steady_clock;
  static inline const std::string QNModuleName = "[Connection Manager] ";
  // The external port asked of the router for the listening port.
  static constexpr int kDesiredExternalPort = 26534;

  QNConnectionManager();
  explicit QNConnectionManager(const QNConnectionSettings& settings);
  ~QNConnectionManager() override;

  void start() EXCLUDES(lifecycle_mutex_);
  void stop() EXCLUDES(lifecycle_mutex_);

  // From the relay server connection's run thread; none of them waits.
  void relay_port_received(int port) override;
  void relay_port_failed() override;
  void relay_server_connection_dropped() override;
  void relay_server_connection_failed() override;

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
  // The relay server connection in use, if any (tests, status).
  std::shared_ptr<QNRelayServerConnectionHandler> relay_server_connection() const;

  static std::string getExternalIpAddress();
  static std::string resolveHostToIP(const std::string& host);

  // The monitors' stop flags; setting one wakes its monitor (after the
  // cycle it is in).
  void setMonitorStop(bool stop) EXCLUDES(address_monitor_mutex_);
  bool getMonitorStop() const EXCLUDES(address_monitor_mutex_);
  void setICMStop(bool stop) EXCLUDES(reachability_monitor_mutex_);
  bool getICMStop() const EXCLUDES(reachability_monitor_mutex_);
  // The finished callback of the self-ping.
  void pingResult() EXCLUDES(ping_mutex_);

 private:
  void StartLocked() REQUIRES(lifecycle_mutex_);
  void StopLocked() REQUIRES(lifecycle_mutex_);
  void SetCommand(int command);
  // The next command: a pending Stop first.
  int TakeCommand() REQUIRES(command_mutex_);
  void ConnectionManagerThreadProc();
  void HandleCommand(int command);
  void HandleStart();
  void HandleStop();
  void HandleRefreshRelayCommunication();
  void HandleRegisterServerInfo();
  void initTolvaneUUID();
  void enablePortForwarding();
  void disablePortForwarding();
  void setupRelayedCommunication();
  std::vector<std::string> getRelayServersFromAgent();
  void runAgentDialogue(const std::shared_ptr<QNAgentConnectionHandler>& agent);
  // deadline: when the hosts tried in all must give up, if before this
  // host's own bounds.
  bool setupRelayServerConnection(const std::string& host, int port, std::optional<Clock::time_point> deadline);
  void waitForRelayPort(std::optional<Clock::time_point> deadline);
  void answerRelayPort(int port);
  // Clears the observer first, then stops and drops the connection.
  void stopRelayServerConnection();
  void registerServerInfo();
  bool performRegisterServerRequest();
  void start_servers();
  void refreshHostname();
  std::shared_ptr<const QNUser> user() const;
  std::shared_ptr<QNTCPServer> server() const;
  std::shared_ptr<QNPortMapper> port_mapper() const;
  bool stopping() const { return stop_flag_.load(); }

  void IpAddressMonitor();
  // One cycle of the address monitor after its interval: a new router
  // address or an unanswered self-ping restarts the manager.
  void CheckExternalAddress(QNMutexLock& lock) REQUIRES(address_monitor_mutex_);
  // Pings the external endpoint; true when the ping answered in time.
  // The wait for the answer lets go of the monitor lock, so that the
  // destructor's setMonitorStop ends it; false then too.
  bool SelfPing(const std::string& address, QNMutexLock& lock) REQUIRES(address_monitor_mutex_);
  void InternetConnectionMonitor();
  void restart() EXCLUDES(lifecycle_mutex_);

  const QNConnectionSettings settings_;
  std::string host_name_;
  std::atomic<int> listening_port_;
  std::atomic<int> relayed_port_;
  std::atomic<bool> manual_port_forwarding_{false};
  std::atomic<QNConnectionManagerState> state_{QNConnectionManagerState::STOPPED};
  std::atomic<bool> stop_flag_{false};

  // Lock order: a monitor's lock (address or reachability), then
  // lifecycle_mutex_, then any one of the small locks declared first
  // (registration, parts, command, relay port, agent, ping). The small
  // locks are never held together, nor across a call to another component
  // but the ping's success flag.

  // What the registration reports, and the user it registers for.
  mutable QNMutex registration_mutex_;
  std::string server_uuid_ GUARDED_BY(registration_mutex_);
  std::string relayed_address_ GUARDED_BY(registration_mutex_);
  std::string external_address_ GUARDED_BY(registration_mutex_);
  std::shared_ptr<const QNUser> user_ GUARDED_BY(registration_mutex_);

  // The parts the command thread makes and keeps, read from other threads.
  // Each is used with the lock released: the lock covers the pointer only.
  mutable QNMutex parts_mutex_;
  std::shared_ptr<QNTCPServer> server_ GUARDED_BY(parts_mutex_);
  std::shared_ptr<QNPortMapper> port_mapper_ GUARDED_BY(parts_mutex_);
  std::shared_ptr<QNPortMapping> port_mapping_ GUARDED_BY(parts_mutex_);
  std::shared_ptr<QNRelayServerConnectionHandler> relay_ GUARDED_BY(parts_mutex_);

  // The one-slot command queue.
  QNMutex command_mutex_;
  QNCondVar command_condition_;
  int command_slot_ GUARDED_BY(command_mutex_) = kNone;
  bool stop_pending_ GUARDED_BY(command_mutex_) = false;

  // The wait for the relay port; stop wakes it too. The relayed port (an
  // atomic, read anywhere) is written under it by the answers.
  QNMutex relay_port_mutex_;
  QNCondVar relay_port_condition_;
  bool relay_port_answered_ GUARDED_BY(relay_port_mutex_) = false;
  bool waiting_for_relay_port_ GUARDED_BY(relay_port_mutex_) = false;

  // The relay agent dialogue in progress, so that stop can end it, and the
  // end of the thread that runs it.
  QNMutex agent_mutex_;
  QNCondVar agent_condition_;
  std::shared_ptr<QNAgentConnectionHandler> agent_ GUARDED_BY(agent_mutex_);
  bool agent_finished_ GUARDED_BY(agent_mutex_) = false;

  // The self-ping under way. Never held across the ping's Start or Stop:
  // its finished callback takes it.
  QNMutex ping_mutex_;
  std::shared_ptr<QNRequestPing> pending_ping_ GUARDED_BY(ping_mutex_);
  std::atomic<int> ping_result_{0};
  std::atomic<bool> ping_answered_{false};

  // Serialises start, stop and restart; the command thread of the running
  // start.
  QNMutex lifecycle_mutex_ ACQUIRED_BEFORE(registration_mutex_, parts_mutex_, command_mutex_, relay_port_mutex_,
                                           agent_mutex_);
  QNThread command_thread_ GUARDED_BY(lifecycle_mutex_);

  // Each monitor's lock is held for a whole cycle, restart included.
  mutable QNMutex address_monitor_mutex_ ACQUIRED_BEFORE(lifecycle_mutex_, ping_mutex_);
  QNCondVar address_monitor_condition_;
  bool address_monitor_stop_ GUARDED_BY(address_monitor_mutex_) = false;

  mutable QNMutex reachability_monitor_mutex_ ACQUIRED_BEFORE(lifecycle_mutex_);
  QNCondVar reachability_monitor_condition_;
  bool reachability_monitor_stop_ GUARDED_BY(reachability_monitor_mutex_) = false;

  // Last members: started after everything above exists.
  QNThread address_monitor_;
  QNThread reachability_monitor_;
};
