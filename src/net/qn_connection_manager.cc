#include "net/qn_connection_manager.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "common/qn_constants.h"
#include "common/qn_log_text.h"
#include "common/qn_logger.h"
#include "common/qn_method_scope_logger.h"
#include "common/qn_networking_constants.h"
#include "common/qn_service_registry.h"
#include "common/qn_utils.h"
#include "daemon/qn_account_manager.h"
#include "daemon/qn_daemon.h"
#include "daemon/qn_preferences.h"
#include "daemon/qn_request_ip_address.h"
#include "daemon/qn_request_register_server.h"
#include "daemon/qn_user.h"
#include "net/qn_agent_connection_handler.h"
#include "net/qn_port_mapper.h"
#include "net/qn_port_mapping.h"
#include "net/qn_relay_server_connection_handler.h"
#include "net/qn_tcp_server.h"
#include "protocol/qn_request_ping.h"

namespace {

std::shared_ptr<QNPreferences> Preferences() {
  return QNServiceRegistry::RetriveService<QNPreferences>(kQNPreferencesServiceName);
}
std::shared_ptr<QNDaemon> Daemon() { return QNServiceRegistry::RetriveService<QNDaemon>(kQNDaemonServiceName); }
std::shared_ptr<QNAccountManager> Account() {
  return QNServiceRegistry::RetriveService<QNAccountManager>(kQNAccountManagerServiceName);
}

bool ValidAddress(const std::string& address) {
  return !address.empty() && address != "0.0.0.0" && address != "255.255.255.255";
}

}  // namespace

QNConnectionManager::QNConnectionManager() : QNConnectionManager(QNConnectionSettings{}) {}

QNConnectionManager::QNConnectionManager(const QNConnectionSettings& settings)
    : settings_(settings), listening_port_(kQNDefaultListeningPort), relayed_port_(kQNInvalidPort) {
  refreshHostname();
  address_monitor_ = std::thread(&QNConnectionManager::IpAddressMonitor, this);
  reachability_monitor_ = std::thread(&QNConnectionManager::InternetConnectionMonitor, this);
}

QNConnectionManager::~QNConnectionManager() {
  // stop() ends the command thread; this is only the safety net for an
  // object dropped without it.
  bool running = false;
  {
    QNLockGuard lifecycle(lifecycle_mutex_);
    stop_flag_ = true;  // no monitor restarts it from here on
    running = command_thread_.joinable();
  }
  if (running) {
    stop();
  }
  if (auto mapper = port_mapper()) {
    mapper->stop();
  }
  setICMStop(true);
  if (reachability_monitor_.joinable() && reachability_monitor_.get_id() != std::this_thread::get_id()) {
    reachability_monitor_.join();
  }
  setMonitorStop(true);
  std::shared_ptr<QNRequestPing> ping;
  {
    QNLockGuard lock(ping_mutex_);
    ping = std::move(pending_ping_);
  }
  if (ping) {
    ping->Stop();  // outside the lock: its finished callback takes it
  }
  if (address_monitor_.joinable() && address_monitor_.get_id() != std::this_thread::get_id()) {
    address_monitor_.join();
  }
  // A monitor that ended the manager's life from its own thread leaves.
  if (address_monitor_.joinable()) address_monitor_.detach();
  if (reachability_monitor_.joinable()) reachability_monitor_.detach();
}

void QNConnectionManager::refreshHostname() {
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
  if (command_thread_.joinable()) {
    return;  // already started
  }
  stop_flag_ = false;
  if (auto preferences = Preferences()) {
    listening_port_ = preferences->port_number();
    manual_port_forwarding_ = preferences->manual_port_forward();
    if (manual_port_forwarding_) {
      const std::string address = getExternalIpAddress();
      QNLockGuard lock(texts_mutex_);
      external_address_ = address;
    }
  }
  if (auto daemon = Daemon()) daemon->setBusy();
  if (auto mapper = port_mapper()) mapper->allowExchanges();
  {
    QNLockGuard lock(command_mutex_);
    command_slot_ = kNone;
    stop_pending_ = false;
  }
  command_thread_ = std::thread(&QNConnectionManager::ConnectionManagerThreadProc, this);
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
  stop_flag_ = true;
  {
    // Wakes a start sequence waiting for a relay port.
    QNLockGuard lock(relay_port_mutex_);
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
  if (command_thread_.joinable()) {
    QN_LOG_DEBUG("QNConnectionManager::stop() - waiting for conn manager thread to finish");
    command_thread_.join();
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
      command_slot_ = command;
    }
    command_condition_.Signal();
  }
  QN_LOG_DEBUG(QNModuleName << "command sent");
}

int QNConnectionManager::TakeCommand() {
  if (stop_pending_) {
    stop_pending_ = false;
    command_slot_ = kNone;
    return kStop;
  }
  return std::exchange(command_slot_, kNone);
}

void QNConnectionManager::ConnectionManagerThreadProc() {
  QN_METHOD_SCOPE();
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

void QNConnectionManager::HandleStart() {
  QN_METHOD_SCOPE();
  initTolvaneUUID();
  auto account = Account();
  if (!account || !account->isUserLoggedIn()) {
    QN_LOG_INFO("User not logged in, can not start connection manager");
    return;
  }
  {
    QNLockGuard lock(texts_mutex_);
    user_ = account->user();
  }
  state_ = QNConnectionManagerState::STARTED;
  if (auto daemon = Daemon()) daemon->set_stage_info("Discovering connection information");
  // Each step ends early once a stop is under way; HandleStop follows.
  if (stopping()) return;
  enablePortForwarding();
  if (stopping()) return;
  setupRelayedCommunication();
  if (stopping()) return;
  registerServerInfo();
}

void QNConnectionManager::HandleStop() {
  QN_METHOD_SCOPE();
  if (auto server = this->server()) {
    server->Stop();
  }
  stopRelayServerConnection();
  disablePortForwarding();
  if (auto preferences = Preferences()) {
    preferences->PersistAll();
  }
}

void QNConnectionManager::HandleRefreshRelayCommunication() {
  QN_METHOD_SCOPE();
  if (stopping()) {
    return;
  }
  stopRelayServerConnection();
  relayed_port_ = kQNInvalidPort;
  {
    QNLockGuard lock(texts_mutex_);
    relayed_address_.clear();
  }
  QN_LOG_DEBUG(QNModuleName << "servers stopped, starting setup");
  setupRelayedCommunication();
  if (stopping()) return;
  registerServerInfo();
}

void QNConnectionManager::HandleRegisterServerInfo() {
  QN_METHOD_SCOPE();
  registerServerInfo();
}

// ------------------------------------------------- uuid, address, port mapping

void QNConnectionManager::initTolvaneUUID() {
  auto preferences = Preferences();
  std::string uuid = preferences ? preferences->tolvane_uuid() : std::string();
  if (uuid.empty()) {
    uuid = GenerateGUID();
    if (preferences) preferences->set_tolvane_uuid(uuid);
  }
  QNLockGuard lock(texts_mutex_);
  server_uuid_ = uuid;
}

std::string QNConnectionManager::getExternalIpAddress() {
  QN_LOG_DEBUG("ConnectionManager: getting external ip address");
  QN_LOG_DEBUG("ConnectionManager: preparing getip request");
  QNRequestIPAddress request;
  auto account = Account();
  if (!account || !account->isUserLoggedIn()) {
    QN_LOG_ERROR("ConnectionManager: user not logged in, cannot get ip");
    return "";
  }
  const auto user = account->user();
  request.set_user_id(user->user_id());
  request.set_session_id(user->session_id());
  QN_LOG_DEBUG("ConnectionManager: performing getip request...");
  if (!request.Perform()) {
    QN_LOG_ERROR("ConnectionManager: could not perform getip request");
    return "";
  }
  if (!request.success()) {
    QN_LOG_ERROR("ConnectionManager: getip request failed");
    return "";
  }
  QN_LOG_DEBUG("ConnectionManager: getip request succeeded");
  const std::string address = request.ip_address();
  if (address.empty()) {
    QN_LOG_ERROR("ConnectionManager: no address returned!");
    return "";
  }
  QN_LOG_DEBUG("ConnectionManager: received address " << QNLogText(address));
  return address;
}

void QNConnectionManager::enablePortForwarding() {
  QN_METHOD_SCOPE();
  std::shared_ptr<QNPortMapper> mapper = port_mapper();
  if (!mapper) {
    mapper = std::make_shared<QNPortMapper>(tolvaneUUID(), settings_.port_mapper);
    {
      QNLockGuard lock(texts_mutex_);
      port_mapper_ = mapper;
    }
    // A stop that came before the mapper was published found none to
    // cancel; its flag, set before it looked, is seen here.
    if (stopping()) mapper->cancelExchanges();
  }
  mapper->start();
  auto mapping = std::make_shared<QNPortMapping>(listening_port(), kDesiredExternalPort, kQNPortMappingTCP);
  {
    QNLockGuard lock(texts_mutex_);
    port_mapping_ = mapping;
  }
  // Under manual forwarding only the addresses are found; the router is not asked.
  (void)mapper->addPortMapping(mapping, true, manual_port_forwarding_);
}

void QNConnectionManager::disablePortForwarding() {
  QN_METHOD_SCOPE();
  if (auto mapper = port_mapper()) {
    mapper->stop();
  }
}

// ------------------------------------------------------ direct or relayed

void QNConnectionManager::setupRelayedCommunication() {
  QN_METHOD_SCOPE();
  const std::string publicAddress = getExternalIpAddress();
  const std::string external = externalAddress();
  if (!publicAddress.empty() && publicAddress == external) {
    // Clients reach a direct server only through a port the router forwards.
    if (externalPort() > 0) {
      QNLockGuard lock(texts_mutex_);
      relayed_address_ = "0.0.0.0";
      relayed_port_ = kQNInvalidPort;
      return;
    }
    QN_LOG_INFO(QNModuleName << "No external port is mapped on the router: trying relayed connectivity");
  }
  const std::vector<std::string> hosts = getRelayServersFromAgent();
  // However many hosts the agent names, they are tried until this deadline.
  const auto listDeadline = Clock::now() + settings_.relay_setup_timeout;
  for (const std::string& host : hosts) {
    if (stopping()) return;
    if (Clock::now() >= listDeadline) {
      QN_LOG_ERROR(QNModuleName << "No relay port from the agent's relay servers within "
                                << settings_.relay_setup_timeout.count() << " ms; no further one is tried");
      break;
    }
    if (setupRelayServerConnection(host, settings_.relay_server_port, listDeadline) && relay_server_connection()) {
      QN_LOG_INFO(QNModuleName << "Relay connection setup done");
      break;
    }
  }
  if (stopping()) return;
  if (!relay_server_connection()) {
    QN_LOG_ERROR(QNModuleName << "Relay connection could not be setup, trying backup relay server");
    (void)setupRelayServerConnection(settings_.backup_relay_host, settings_.relay_server_port, std::nullopt);
  }
  if (!relay_server_connection()) {
    QN_LOG_ERROR(QNModuleName << "Relay connection setup failed, will continue without relayed connectivity");
  }
}

std::vector<std::string> QNConnectionManager::getRelayServersFromAgent() {
  const std::string& host = settings_.relay_agent_host;
  const int port = settings_.relay_agent_port;
  auto agent = std::make_shared<QNAgentConnectionHandler>(host, port, settings_.agent);
  {
    QNLockGuard lock(agent_mutex_);
    if (stopping()) return {};
    agent_ = agent;
    agent_finished_ = false;
  }
  QN_LOG_INFO("Connecting to relay agent [" << QNLogText(host) << ":" << port << "]");
  runAgentDialogue(agent);
  std::vector<std::string> hosts;
  if (!agent->haveRelayServers()) {
    QN_LOG_ERROR("Relay agent connection failed");
  } else {
    QN_LOG_INFO("Obtained relay server list from agent");
    hosts = agent->relayServers();
    for (const auto& relayHost : hosts) {
      QN_LOG_DEBUG("- " << QNLogText(relayHost));
    }
  }
  agent->close();
  QNLockGuard lock(agent_mutex_);
  agent_.reset();
  return hosts;
}

void QNConnectionManager::runAgentDialogue(const std::shared_ptr<QNAgentConnectionHandler>& agent) {
  // The handler bounds its connect, its handshake and its exchange one by
  // one; run on a thread of its own, the dialogue ends by one deadline in
  // all. stop closes the handler, which ends any of the steps at once.
  const auto deadline = Clock::now() + settings_.agent.dialogue_timeout;
  std::thread dialogue;
  try {
    dialogue = std::thread([this, agent] {
      (void)agent->start();
      QNLockGuard lock(agent_mutex_);
      agent_finished_ = true;
      agent_condition_.SignalAll();
    });
  } catch (const std::system_error& error) {
    QN_LOG_ERROR("Relay agent dialogue not started: " << error.what());
    return;
  }
  bool finished = false;
  {
    QNMutexLock lock(agent_mutex_);
    finished = agent_condition_.WaitUntil(lock, deadline, [this]() REQUIRES(agent_mutex_) { return agent_finished_; });
  }
  if (!finished) {
    QN_LOG_ERROR("Relay agent dialogue not done within " << settings_.agent.dialogue_timeout.count() << " ms");
    agent->close();
  }
  dialogue.join();
}

bool QNConnectionManager::setupRelayServerConnection(const std::string& host, int port,
                                                     std::optional<Clock::time_point> deadline) {
  if (relay_server_connection()) {
    QN_LOG_INFO(QNModuleName << "Stopping previous relay server connection");
    stopRelayServerConnection();
  }
  QN_LOG_INFO(QNModuleName << "Trying relay server [" << QNLogText(host) << "]");
  const std::string ip = resolveHostToIP(host);
  if (ip.empty()) {
    QN_LOG_INFO(QNModuleName << "Could not resolve host");
    return false;
  }
  QN_LOG_INFO(QNModuleName << "Resolved host to [" << QNLogText(ip) << "]");
  QN_LOG_INFO(QNModuleName << "Trying relay server [" << QNLogText(ip) << ":" << port << "]");
  {
    // Cleared before the connection starts: an answer that comes before
    // the wait begins is not lost.
    QNLockGuard lock(relay_port_mutex_);
    relay_port_answered_ = false;
    waiting_for_relay_port_ = true;
  }
  auto relay = std::make_shared<QNRelayServerConnectionHandler>(ip, port, settings_.relay);
  {
    QNLockGuard lock(texts_mutex_);
    relay_ = relay;
  }
  relay->set_observer(this);
  (void)relay->start();
  waitForRelayPort(deadline);
  QN_LOG_INFO(QNModuleName << "Received port from relay server [" << relayed_port() << "]");
  if (relayed_port() != kQNInvalidPort && !stopping()) {
    QNLockGuard lock(texts_mutex_);
    relayed_address_ = ip;
    return true;
  }
  QN_LOG_ERROR(QNModuleName << "Invalid port while trying relay server [" << QNLogText(ip) << ":" << port << "]");
  stopRelayServerConnection();
  relayed_port_ = kQNInvalidPort;  // a grant that came after the wait counts for nothing
  return false;
}

void QNConnectionManager::waitForRelayPort(std::optional<Clock::time_point> deadline) {
  QN_METHOD_SCOPE();
  // The connection answers within its own bounds (connect, handshake, the
  // port wait), so this bound only guards against one that never does;
  // unless the deadline of the hosts tried in all comes first.
  const auto bound = settings_.relay.port_wait + 2 * settings_.relay.connection.transport.io_timeout;
  const auto started = Clock::now();
  const auto end = deadline ? std::min(started + bound, *deadline) : started + bound;
  QNMutexLock lock(relay_port_mutex_);
  const bool answered = relay_port_condition_.WaitUntil(
      lock, end, [this]() REQUIRES(relay_port_mutex_) { return relay_port_answered_ || stopping(); });
  if (!answered) {
    QN_LOG_ERROR(QNModuleName << "No answer from the relay server within "
                              << std::chrono::duration_cast<std::chrono::milliseconds>(end - started).count() << " ms");
  }
  if (!relay_port_answered_) {
    relayed_port_ = kQNInvalidPort;
  }
  waiting_for_relay_port_ = false;
}

void QNConnectionManager::answerRelayPort(int port) {
  QNLockGuard lock(relay_port_mutex_);
  relayed_port_ = port;
  relay_port_answered_ = true;
  relay_port_condition_.Signal();
}

void QNConnectionManager::relay_port_received(int port) {
  QN_METHOD_SCOPE();
  QN_LOG_DEBUG(QNModuleName << "Received relay port: " << port);
  answerRelayPort(port);
}

void QNConnectionManager::relay_port_failed() {
  QN_METHOD_SCOPE();
  QN_LOG_ERROR(QNModuleName << "Could not get relay port.");
  answerRelayPort(kQNInvalidPort);
}

void QNConnectionManager::relay_server_connection_failed() {
  QN_METHOD_SCOPE();
  QN_LOG_ERROR(QNModuleName << "Could not connect to relay server.");
  answerRelayPort(kQNInvalidPort);
}

void QNConnectionManager::relay_server_connection_dropped() {
  QN_METHOD_SCOPE();
  if (stopping()) {
    return;
  }
  QN_LOG_DEBUG(QNModuleName << "Connection to relay server lost. Trying to re-establish...");
  {
    QNLockGuard lock(relay_port_mutex_);
    if (waiting_for_relay_port_) {
      // A set-up is waiting for this connection's port: the drop is its answer.
      relayed_port_ = kQNInvalidPort;
      relay_port_answered_ = true;
      relay_port_condition_.Signal();
      return;
    }
  }
  SetCommand(kRefreshRelay);  // hands the command over without waiting
}

void QNConnectionManager::stopRelayServerConnection() {
  std::shared_ptr<QNRelayServerConnectionHandler> relay;
  {
    QNLockGuard lock(texts_mutex_);
    relay = std::move(relay_);
  }
  if (relay) {
    // Cleared first: no callback of this connection starts during its stop.
    relay->set_observer(nullptr);
    relay->stop();
  }
}

std::string QNConnectionManager::resolveHostToIP(const std::string& host) {
  return host.empty() ? std::string() : QNPortMapper::resolveHostToIP(host);
}

// -------------------------------------------------------------- registration

void QNConnectionManager::registerServerInfo() {
  QN_METHOD_SCOPE();
  state_ = QNConnectionManagerState::REGISTERING;
  const bool ok = performRegisterServerRequest();
  if (!ok) {
    QN_LOG_ERROR(QNModuleName << "server registration failed");
  }
  QN_LOG_INFO("Starting servers...");
  start_servers();
  state_ = ok ? QNConnectionManagerState::REGISTERED : QNConnectionManagerState::REGISTRATION_FAILED;
  QN_LOG_INFO("done.");
}

bool QNConnectionManager::performRegisterServerRequest() {
  QN_LOG_DEBUG("\nBuilding register server request...");
  const auto registeredUser = user();
  if (!registeredUser) {
    QN_LOG_ERROR("Invalid user, cannot register server.\n");
    return false;
  }
  QNRequestRegisterServer request;
  request.set_user_id(registeredUser->user_id());
  request.set_session_id(registeredUser->session_id());
  request.set_tolvane_uuid(tolvaneUUID());
  request.set_hostname(tolvane_name());
  request.set_local_address(localAddress());
  request.set_local_port(listening_port());
  const std::string external = externalAddress();
  request.set_external_address(external);
  request.set_external_port(externalPort());
  request.set_relayed_address(relayedAddress());
  request.set_relayed_port(relayed_port());
  request.set_relayed_is_tcp(true);
  auto preferences = Preferences();
  if (preferences) {
    request.set_db_version(preferences->db_version());
    request.set_sys_info(preferences->system_info());
    request.set_app_version(preferences->application_version());
    request.set_locale(preferences->locale());
    request.set_pc_type(static_cast<QNPCType>(preferences->pc_type()));
  }
  QN_LOG_INFO("Tolvane info:\n=============================");
  QN_LOG_INFO("Email: " << QNLogText(registeredUser->email()));
  QN_LOG_INFO("User ID: " << QNLogText(registeredUser->user_id()));
  QN_LOG_INFO("Tolvane ID: " << tolvaneUUID());
  QN_LOG_INFO("Hostname: " << QNLogText(tolvane_name()));
  QN_LOG_INFO("Local IP: " << QNLogText(localAddress()));
  QN_LOG_INFO("Local port: " << listening_port());
  QN_LOG_INFO("External IP: " << QNLogText(external));
  QN_LOG_INFO("External port: " << externalPort());
  QN_LOG_INFO("Relayed IP: " << QNLogText(relayedAddress()));
  QN_LOG_INFO("Relayed port:" << relayed_port());
  QN_LOG_INFO("");
  if (preferences) {
    QN_LOG_INFO("App version: " << QNLogText(preferences->application_version()));
    QN_LOG_INFO("Locale: " << QNLogText(preferences->locale()));
    QN_LOG_INFO("System info: " << QNLogText(preferences->system_info()));
    QN_LOG_INFO("Database version: " << QNLogText(preferences->db_version()));
  }
  QN_LOG_INFO("=============================");
  QN_LOG_DEBUG("\nPerforming register server request...");
  if (!request.Perform()) {
    QN_LOG_ERROR("Could not perform register server request. Check network connectivity.\n");
    return false;
  }
  if (!request.success()) {
    QN_LOG_ERROR("Server registration failed.\n");
    return false;
  }
  QN_LOG_INFO("\nServer registered.");
  return true;
}

void QNConnectionManager::start_servers() {
  QN_METHOD_SCOPE();
  std::shared_ptr<QNTCPServer> server = this->server();
  if (!server) {
    QN_LOG_DEBUG("QNConnectionManager::start_servers() - starting TCP server");
    server = std::make_shared<QNTCPServer>(settings_.transport, settings_.protocol);
    QNLockGuard lock(texts_mutex_);
    server_ = server;
  }
  if (!server->IsActive()) {
    (void)server->Listen(listening_port());
  }
  if (auto relay = relay_server_connection()) {
    relay->set_accepts_clients(true);
  }
  QN_LOG_DEBUG("QNConnectionManager::start_servers() - finished");
}

// ---------------------------------------------------------------- accessors

int QNConnectionManager::server_port() const {
  const std::shared_ptr<QNTCPServer> server = this->server();
  return server && server->IsActive() ? server->port() : -1;
}

std::shared_ptr<QNTCPServer> QNConnectionManager::server() const {
  QNLockGuard lock(texts_mutex_);
  return server_;
}

std::shared_ptr<QNPortMapper> QNConnectionManager::port_mapper() const {
  QNLockGuard lock(texts_mutex_);
  return port_mapper_;
}

std::shared_ptr<QNRelayServerConnectionHandler> QNConnectionManager::relay_server_connection() const {
  QNLockGuard lock(texts_mutex_);
  return relay_;
}

std::shared_ptr<const QNUser> QNConnectionManager::user() const {
  QNLockGuard lock(texts_mutex_);
  return user_;
}

std::string QNConnectionManager::localAddress() const {
  auto preferences = Preferences();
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
    QNLockGuard lock(texts_mutex_);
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

int QNConnectionManager::externalPort() const {
  std::shared_ptr<QNPortMapping> mapping;
  bool haveStoredAddress = false;
  {
    QNLockGuard lock(texts_mutex_);
    haveStoredAddress = !external_address_.empty();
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
  QNLockGuard lock(texts_mutex_);
  return relayed_address_;
}

std::string QNConnectionManager::tolvaneUUID() const {
  QNLockGuard lock(texts_mutex_);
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

void QNConnectionManager::setListeningPort(int port) { listening_port_ = port; }

void QNConnectionManager::setManualPortForward(bool on) {
  QN_LOG_DEBUG("ConnectionManager: setManualPortForward(" << (on ? 1 : 0) << ")");
  manual_port_forwarding_ = on;
  const std::string address = on ? getExternalIpAddress() : std::string();
  QNLockGuard lock(texts_mutex_);
  external_address_ = address;
}

// ----------------------------------------------------------------- monitors

void QNConnectionManager::setMonitorStop(bool stop) {
  QNLockGuard lock(monitor_mutex_);
  monitor_stop_ = stop;
  monitor_condition_.SignalAll();
}

bool QNConnectionManager::getMonitorStop() const {
  QNLockGuard lock(monitor_mutex_);
  return monitor_stop_;
}

void QNConnectionManager::setICMStop(bool stop) {
  QNLockGuard lock(icm_mutex_);
  icm_stop_ = stop;
  icm_condition_.SignalAll();
}

bool QNConnectionManager::getICMStop() const {
  QNLockGuard lock(icm_mutex_);
  return icm_stop_;
}

void QNConnectionManager::IpAddressMonitor() {
  QN_METHOD_SCOPE();
  while (true) {
    // Held for the whole cycle, restart included (setMonitorStop waits for it),
    // except while the self-ping is awaited.
    QNMutexLock lock(monitor_mutex_);
    const bool woken = monitor_condition_.WaitFor(lock, settings_.address_check_period,
                                                  [this]() REQUIRES(monitor_mutex_) { return monitor_stop_; });
    if (monitor_stop_) {
      QN_LOG_DEBUG("IPAddressMonitor: stopping the IPAddressMonitor");
      return;
    }
    if (woken || stopping()) {
      continue;
    }
    CheckExternalAddress(lock);
  }
}

void QNConnectionManager::CheckExternalAddress(QNMutexLock& lock) {
  QN_LOG_DEBUG("IPAddressMonitor: refreshing the external IP address");
  auto mapper = port_mapper();
  if (stopping() || !mapper || manual_port_forwarding_) {
    return;
  }
  const std::string oldAddress = mapper->externalIPAddress();
  (void)mapper->refresh(false);
  const std::string newAddress = mapper->externalIPAddress();
  QN_LOG_DEBUG("IPAddressMonitor: old IP address " << QNLogText(oldAddress));
  QN_LOG_DEBUG("IPAddressMonitor: new IP address " << QNLogText(newAddress));
  if (newAddress != oldAddress) {
    QN_LOG_DEBUG("IPAddressMonitor: refreshing the connection");
    restart();
    return;
  }
  if (newAddress.empty()) {
    return;
  }
  if (!SelfPing(newAddress, lock) && !monitor_stop_) {
    QN_LOG_DEBUG("IPAddressMonitor: ping failed! Refreshing the connection");
    restart();
  }
}

bool QNConnectionManager::SelfPing(const std::string& address, QNMutexLock& lock) {
  ping_result_ = 0;
  ping_answered_ = false;
  auto preferences = Preferences();
  const int port = externalPort();
  if (preferences && port > 0) {
    QN_LOG_DEBUG("QNConnectionManager: starting external ping");
    auto ping = std::make_shared<QNRequestPing>(address, port, preferences->tolvane_uuid(), settings_.transport);
    {
      QNLockGuard lock(ping_mutex_);
      if (pending_ping_) {
        QN_LOG_ERROR("Ping request in progress");
        return true;  // the earlier ping still decides; no restart now
      }
      pending_ping_ = ping;
    }
    ping->set_client_db_version(preferences->db_version());
    ping->set_request_finished_callback([this] { pingResult(); });
    // Outside the ping lock: the callback takes it, on the ping's read
    // thread, possibly before Start returns.
    const int started = ping->Start();
    if (started == QNRequestBase::kInvalidEndpoint || started == QNRequestBase::kNoConnection) {
      pingResult();
    }
  }
  // An answer ends the wait early; one that comes later than the wait
  // counts as none.
  (void)monitor_condition_.WaitFor(lock, settings_.self_ping_wait,
                                   [this]() REQUIRES(monitor_mutex_) { return monitor_stop_ || ping_answered_; });
  return ping_result_ != 0;
}

void QNConnectionManager::pingResult() {
  QN_METHOD_SCOPE();
  std::shared_ptr<QNRequestPing> finished;
  {
    QNLockGuard lock(ping_mutex_);
    if (!pending_ping_) {
      return;
    }
    ping_result_ = pending_ping_->success() ? 1 : 0;
    QN_LOG_DEBUG("Ping result " << ping_result_.load());
    finished = std::move(pending_ping_);
  }
  // Signalled without the monitor lock, which the monitor may hold here (a
  // ping that could not start reports on the monitor's own thread): a
  // wake-up lost in between only lets the wait run its full time. The ping
  // itself is released here, outside the ping lock.
  ping_answered_ = true;
  monitor_condition_.SignalAll();
}

void QNConnectionManager::InternetConnectionMonitor() {
  QN_METHOD_SCOPE();
  while (true) {
    QNMutexLock lock(icm_mutex_);
    const bool woken = icm_condition_.WaitFor(lock, settings_.reachability_period,
                                              [this]() REQUIRES(icm_mutex_) { return icm_stop_; });
    if (icm_stop_) {
      QN_LOG_DEBUG("IPAddressMonitor: stopping the IPAddressMonitor");
      return;
    }
    if (woken || stopping()) {
      continue;
    }
    const std::string external = externalAddress();
    const int externalPortNumber = externalPort();
    const std::string relayed = relayedAddress();
    const int relayedPortNumber = relayed_port();
    QN_LOG_DEBUG("Internet Connection Monitor: external IP address: " << QNLogText(external)
                                                                      << ", external port: " << externalPortNumber);
    QN_LOG_DEBUG("Internet Connection Monitor: relayed IP address: " << QNLogText(relayed)
                                                                     << ", relayed port: " << relayedPortNumber);
    if (stopping()) {
      continue;
    }
    const bool reachable = (ValidAddress(external) && externalPortNumber != kQNInvalidPort) ||
                           (ValidAddress(relayed) && relayedPortNumber != kQNInvalidPort);
    if (!reachable) {
      QN_LOG_DEBUG("IPAddressMonitor: refreshing the connection");
      restart();
    }
  }
}
