// QNConnectionManager: construction and destruction, start, stop and
// restart, the command queue and its thread, the stop sequence and the
// accessors. The start sequence is in qn_connection_manager_start.cc, the
// monitors in qn_connection_manager_monitors.cc.

#include "net/qn_connection_manager.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/qn_constants.h"
#include "common/qn_errno_text.h"
#include "common/qn_logger.h"
#include "common/qn_method_scope_logger.h"
#include "common/qn_networking_constants.h"
#include "common/qn_service_registry.h"
#include "daemon/qn_account_manager.h"
#include "daemon/qn_daemon.h"
#include "daemon/qn_preferences.h"
#include "daemon/qn_registered_services.h"
#include "net/qn_agent_connection_handler.h"
#include "net/qn_port_mapper.h"
#include "net/qn_port_mapping.h"
#include "net/qn_relay_server_connection_handler.h"
#include "net/qn_tcp_server.h"
#include "protocol/qn_request_ping.h"

// Runs the manager's life around one command thread: a start launches it, it goes through the
// start sequence and then takes queued commands, and a stop command ends it. StartLocked and
// StopLocked are the two halves that start, stop and restart call under lifecycle_mutex_. Other
// threads reach the command thread through SetCommand, while stop_flag_ tells waits and monitors
// to give up. The accessors combine preferences, the port mapper and stored registration values,
// holding locks only to copy them.
QNConnectionManager::QNConnectionManager() : QNConnectionManager(QNConnectionSettings{}) {}

QNConnectionManager::QNConnectionManager(const QNConnectionSettings& settings)
    : settings_(settings), listening_port_(kQNDefaultListeningPort), relayed_port_(kQNInvalidPort) {
  // Comes before the monitor threads start: host_name_ has no lock, so it must not be written once
  // other threads can read it.
  refreshHostname();
  // Without a monitor the manager still serves; it only misses that change.
  if (!address_monitor_.Start([this] { IpAddressMonitor(); })) {
    QN_LOG_ERROR("IP address monitor not started: " << ErrnoText(errno));
  }
  if (!reachability_monitor_.Start([this] { InternetConnectionMonitor(); })) {
    QN_LOG_ERROR("Internet connection monitor not started: " << ErrnoText(errno));
  }
}

QNConnectionManager::~QNConnectionManager() {
  // stop() ends the command thread; this is only the safety net for an
  // object dropped without it.
  bool running = false;
  {
    // Taking the lock waits out a restart in progress; the flag set under it makes a later
    // restart() return at once. The lock is released before stop(), which takes it itself.
    QNLockGuard lifecycle(lifecycle_mutex_);
    stop_flag_ = true;  // no monitor restarts it from here on
    running = command_thread_.Joinable();
  }
  if (running) {
    stop();
  }
  if (auto mapper = port_mapper()) {
    mapper->stop();
  }
  setICMStop(true);
  // On a monitor that ended the manager's life from its own thread, Join
  // detaches: that thread leaves as it returns.
  reachability_monitor_.Join();
  // Set before the pending ping is taken: the monitor starts a ping only in a cycle that found
  // this flag clear, so no new one follows.
  setMonitorStop(true);
  std::shared_ptr<QNRequestPing> ping;
  {
    QNLockGuard lock(ping_mutex_);
    ping = std::move(pending_ping_);
  }
  if (ping) {
    ping->Stop();  // outside the lock: its finished callback takes it
  }
  address_monitor_.Join();
}

void QNConnectionManager::refreshHostname() {
  // The last byte is never handed to gethostname, so a truncated name still ends in zero: with a
  // HOST_NAME_MAX of 64 the array has 65 bytes and 64 are offered. A failure leaves the name
  // empty.
  char name[HOST_NAME_MAX + 1] = {};
  host_name_ = gethostname(name, sizeof name - 1) == 0 ? name : "";
}

// ------------------------------------------------------------ start and stop

void QNConnectionManager::start() {
  QN_METHOD_SCOPE();
  QNLockGuard lifecycle(lifecycle_mutex_);
  StartLocked();
}

void QNConnectionManager::StartLocked() {
  if (command_thread_.Joinable()) {
    return;  // already started
  }
  stop_flag_ = false;
  if (auto preferences = Preferences()) {
    listening_port_ = preferences->port_number();
    manual_port_forwarding_ = preferences->manual_port_forward();
    if (manual_port_forwarding_) {
      // Fetched before registration_mutex_ is taken, since this is a blocking cloud call and the
      // accessors need that lock.
      const std::string address = getExternalIpAddress();
      QNLockGuard lock(registration_mutex_);
      external_address_ = address;
    }
  }
  // Paired with setFinished, which the command thread calls after HandleStart, or the failure
  // branch below if no thread starts.
  if (auto daemon = Daemon()) daemon->setBusy();
  if (auto mapper = port_mapper()) mapper->allowExchanges();
  {
    QNLockGuard lock(command_mutex_);
    // Clears what an earlier run left behind. A stop() without a command thread leaves
    // stop_pending_ set, and the new thread would then end right after its start sequence.
    command_slot_ = kNone;
    stop_pending_ = false;
  }
  if (!command_thread_.Start([this] { ConnectionManagerThreadProc(); })) {
    QN_LOG_ERROR(QNModuleName << "Connection manager thread not started: " << ErrnoText(errno));
    if (auto daemon = Daemon()) daemon->setFinished();
  }
}

void QNConnectionManager::stop() {
  QN_METHOD_SCOPE();
  QNLockGuard lifecycle(lifecycle_mutex_);
  StopLocked();
}

void QNConnectionManager::StopLocked() {
  state_ = QNConnectionManagerState::STOPPING;
  auto daemon = Daemon();
  if (daemon) daemon->setBusy();
  // Set before the wake-ups and cancellations below, because the code they release tests this flag
  // to decide whether to go on.
  stop_flag_ = true;
  {
    // Wakes a start sequence waiting for a relay port.
    QNLockGuard lock(relay_port_mutex_);
    // Signalling under the mutex closes the gap between a waiter's test of the flag and its sleep;
    // otherwise the wake-up could fall in between and be lost.
    relay_port_condition_.SignalAll();
  }
  std::shared_ptr<QNAgentConnectionHandler> agent;
  {
    QNLockGuard lock(agent_mutex_);
    agent = agent_;
  }
  if (agent) {
    // Ends a relay agent dialogue in progress, whatever step it is in.
    agent->close();
  }
  if (auto mapper = port_mapper()) mapper->cancelExchanges();  // a router that stalls must not hold the stop
  SetCommand(kStop);
  if (command_thread_.Joinable()) {
    QN_LOG_DEBUG("QNConnectionManager::stop() - waiting for conn manager thread to finish");
    // Joins with lifecycle_mutex_ held, so nothing run on the command thread may call start, stop
    // or restart: it would wait for this lock while this waits for it.
    command_thread_.Join();
    QN_LOG_DEBUG("QNConnectionManager::stop() - waiting for conn manager thread has finished");
  }
  state_ = QNConnectionManagerState::STOPPED;
  if (daemon) daemon->setFinished();
}

void QNConnectionManager::restart() {
  QNLockGuard lifecycle(lifecycle_mutex_);
  // The run loop's own stop wins: once it has stopped the manager (or the
  // manager is being destroyed), a monitor does not start it again.
  if (stopping()) {
    return;
  }
  // Both halves run under one hold of the lock, so no other start or stop can slip in between.
  StopLocked();
  StartLocked();
}

// ----------------------------------------------------------------- commands

void QNConnectionManager::SetCommand(int command) {
  QN_METHOD_SCOPE();
  QN_LOG_DEBUG(QNModuleName << "Sending command " << command);
  {
    QNLockGuard lock(command_mutex_);
    if (command == kStop) {
      // Never replaced: a lost Stop would leave stop() joining for ever.
      stop_pending_ = true;
    } else {
      // One slot, so equal commands merge: two renames before the thread looks give one
      // registration, which reads the name stored by then.
      command_slot_ = command;
    }
    command_condition_.Signal();
  }
  QN_LOG_DEBUG(QNModuleName << "command sent");
}

int QNConnectionManager::TakeCommand() {
  if (stop_pending_) {
    stop_pending_ = false;
    // A stop also discards the waiting command: with kRefreshRelay in the slot and a stop pending,
    // kStop is returned and the refresh never runs.
    command_slot_ = kNone;
    return kStop;
  }
  return std::exchange(command_slot_, kNone);
}

void QNConnectionManager::ConnectionManagerThreadProc() {
  QN_METHOD_SCOPE();
  // Runs before any command is taken. If it returns early, for instance without a login, the
  // thread still goes on to wait, so a later stop is handled in the usual way.
  HandleStart();
  if (auto daemon = Daemon()) daemon->setFinished();
  while (true) {
    QN_LOG_DEBUG(QNModuleName << "waiting for command...");
    int command = kNone;
    {
      QNMutexLock lock(command_mutex_);
      command_condition_.Wait(lock,
                              [this]() REQUIRES(command_mutex_) { return stop_pending_ || command_slot_ != kNone; });
      command = TakeCommand();
    }
    QN_LOG_DEBUG(QNModuleName << "command received");
    HandleCommand(command);
    if (command == kStop) {
      return;
    }
  }
}

void QNConnectionManager::HandleCommand(int command) {
  QN_METHOD_SCOPE();
  switch (command) {
    case kStart:
      HandleStart();
      break;
    case kStop:
      HandleStop();
      break;
    case kRefreshRelay:
      HandleRefreshRelayCommunication();
      break;
    case kRegisterServerInfo:
      HandleRegisterServerInfo();
      break;
    default:
      break;
  }
}

void QNConnectionManager::HandleStop() {
  QN_METHOD_SCOPE();
  // Runs on the command thread, so it cannot overlap a start sequence. The server object is
  // stopped but kept, and start_servers() opens it again on the next start.
  if (auto server = this->server()) {
    server->Stop();
  }
  stopRelayServerConnection();
  disablePortForwarding();
  if (auto preferences = Preferences()) {
    preferences->PersistAll();
  }
}

// ---------------------------------------------------------------- accessors

int QNConnectionManager::server_port() const {
  const std::shared_ptr<QNTCPServer> server = this->server();
  return server && server->IsActive() ? server->port() : -1;
}

std::shared_ptr<QNTCPServer> QNConnectionManager::server() const {
  QNLockGuard lock(parts_mutex_);
  return server_;
}

std::shared_ptr<QNPortMapper> QNConnectionManager::port_mapper() const {
  QNLockGuard lock(parts_mutex_);
  return port_mapper_;
}

std::shared_ptr<QNRelayServerConnectionHandler> QNConnectionManager::relay_server_connection() const {
  QNLockGuard lock(parts_mutex_);
  return relay_;
}

std::shared_ptr<const QNUser> QNConnectionManager::user() const {
  QNLockGuard lock(registration_mutex_);
  return user_;
}

std::string QNConnectionManager::localAddress() const {
  auto preferences = Preferences();
  // An address set in the preferences wins over the one the port mapper found.
  const std::string configured = preferences ? preferences->local_ip_address() : std::string();
  if (!configured.empty()) {
    return configured;
  }
  auto mapper = port_mapper();
  return mapper ? mapper->localIPAddress() : std::string();
}

std::string QNConnectionManager::externalAddress() const {
  if (manual_port_forwarding_) {
    QN_LOG_DEBUG("ConnectionManager: Manual port forwarding selected");
    QNLockGuard lock(registration_mutex_);
    if (!external_address_.empty()) {
      return external_address_;
    }
  }
  if (auto mapper = port_mapper()) {
    QN_LOG_DEBUG("ConnectionManager: getting UPnP external address");
    return mapper->externalIPAddress();
  }
  return "";
}

// Under manual forwarding with a stored address the listening port counts as the external one;
// otherwise the mapping decides. With listening port 5000 and a mapping that reports 26534, manual
// mode gives 5000 and the other mode 26534. A mapped port of 0 means none was obtained.
int QNConnectionManager::externalPort() const {
  bool haveStoredAddress = false;
  {
    QNLockGuard lock(registration_mutex_);
    haveStoredAddress = !external_address_.empty();
  }
  std::shared_ptr<QNPortMapping> mapping;
  {
    QNLockGuard lock(parts_mutex_);
    mapping = port_mapping_;
  }
  if (manual_port_forwarding_ && haveStoredAddress) {
    return listening_port_;
  }
  if (!mapping) {
    return kQNInvalidPort;
  }
  if (const int port = mapping->externalPort(); port != 0) {
    return port;
  }
  return haveStoredAddress ? listening_port_.load() : kQNInvalidPort;
}

std::string QNConnectionManager::relayedAddress() const {
  QNLockGuard lock(registration_mutex_);
  return relayed_address_;
}

std::string QNConnectionManager::tolvaneUUID() const {
  QNLockGuard lock(registration_mutex_);
  return server_uuid_;
}

std::string QNConnectionManager::tolvane_name() const {
  auto preferences = Preferences();
  const std::string stored = preferences ? preferences->tolvane_name() : std::string();
  return stored.empty() ? host_name_ : stored;
}

bool QNConnectionManager::set_tolvane_name(const std::string& name) {
  auto preferences = Preferences();
  if (!preferences) {
    return false;
  }
  // A name the preferences refuse returns false here, so it is never registered with the cloud.
  if (!preferences->set_tolvane_name(name)) {
    return false;
  }
  auto account = Account();
  if (account && account->isUserLoggedIn()) {
    // Taken by the command thread when one runs; the next start registers
    // with the new name anyway.
    SetCommand(kRegisterServerInfo);
  }
  return true;
}

// Only stores the number: an open server keeps its port, and the next start overwrites this value
// when preferences are available.
void QNConnectionManager::setListeningPort(int port) { listening_port_ = port; }

void QNConnectionManager::setManualPortForward(bool on) {
  QN_LOG_DEBUG("ConnectionManager: setManualPortForward(" << (on ? 1 : 0) << ")");
  manual_port_forwarding_ = on;
  // Looked up outside the lock, on the caller's thread, which waits for the cloud. Switching off
  // stores an empty address, so externalAddress() turns to the port mapper.
  const std::string address = on ? getExternalIpAddress() : std::string();
  QNLockGuard lock(registration_mutex_);
  external_address_ = address;
}
