// QNConnectionManager: the start sequence and the steps that commands run
// again: the server uuid, the router port mapping, the choice between direct
// and relayed reachability, the relay agent's list and the relay set-up (with
// the callbacks that answer its wait for a port), the registration with the
// cloud and the opening of the client-protocol server. All of it runs on the
// command thread, but the callbacks and getExternalIpAddress.

#include <algorithm>
#include <cerrno>

#include "common/qn_errno_text.h"
#include "common/qn_log_text.h"
#include "common/qn_logger.h"
#include "common/qn_method_scope_logger.h"
#include "common/qn_networking_constants.h"
#include "common/qn_thread.h"
#include "common/qn_utils.h"
#include "daemon/qn_account_manager.h"
#include "daemon/qn_daemon.h"
#include "daemon/qn_preferences.h"
#include "daemon/qn_registered_services.h"
#include "daemon/qn_request_ip_address.h"
#include "daemon/qn_request_register_server.h"
#include "daemon/qn_user.h"
#include "net/qn_agent_connection_handler.h"
#include "net/qn_connection_manager.h"
#include "net/qn_port_mapper.h"
#include "net/qn_port_mapping.h"
#include "net/qn_relay_server_connection_handler.h"
#include "net/qn_tcp_server.h"

// ----------------------------------------------------- the start sequence

void QNConnectionManager::HandleStart() {
  QN_METHOD_SCOPE();
  // Done even without a login. It must precede enablePortForwarding(), which gives the uuid to a
  // new port mapper, and the registration, which reports it.
  initTolvaneUUID();
  auto account = Account();
  if (!account || !account->isUserLoggedIn()) {
    QN_LOG_INFO("User not logged in, can not start connection manager");
    // The command thread stays alive after this return and waits for commands; no server has been
    // opened by this start.
    return;
  }
  {
    QNLockGuard lock(registration_mutex_);
    // Kept for later registrations too: a relay refresh or a rename registers this user without
    // asking the account again.
    user_ = account->user();
  }
  state_ = QNConnectionManagerState::STARTED;
  if (auto daemon = Daemon()) daemon->set_stage_info("Discovering connection information");
  // Each step ends early once a stop is under way; HandleStop follows.
  if (stopping()) return;
  // The order matters: the choice between direct and relayed compares the address and port found
  // here, and the registration reports the outcome of both steps.
  enablePortForwarding();
  if (stopping()) return;
  setupRelayedCommunication();
  if (stopping()) return;
  registerServerInfo();
}

void QNConnectionManager::HandleRefreshRelayCommunication() {
  QN_METHOD_SCOPE();
  if (stopping()) {
    return;
  }
  // The old connection goes first, then its port and address, so that the accessors do not offer
  // an endpoint that no longer exists while a new one is sought.
  stopRelayServerConnection();
  relayed_port_ = kQNInvalidPort;
  {
    QNLockGuard lock(registration_mutex_);
    relayed_address_.clear();
  }
  QN_LOG_DEBUG(QNModuleName << "servers stopped, starting setup");
  setupRelayedCommunication();
  if (stopping()) return;
  registerServerInfo();
}

// Sends the current name and the endpoints already found; neither the router nor a relay is asked
// again.
void QNConnectionManager::HandleRegisterServerInfo() {
  QN_METHOD_SCOPE();
  registerServerInfo();
}

// ------------------------------------------------- uuid, address, port mapping

void QNConnectionManager::initTolvaneUUID() {
  auto preferences = Preferences();
  std::string uuid = preferences ? preferences->tolvane_uuid() : std::string();
  if (uuid.empty()) {
    // Stored at once so that later starts keep the same identity. Without preferences the new uuid
    // is not saved, and the next start makes another.
    uuid = GenerateGUID();
    if (preferences) preferences->set_tolvane_uuid(uuid);
  }
  QNLockGuard lock(registration_mutex_);
  server_uuid_ = uuid;
}

std::string QNConnectionManager::getExternalIpAddress() {
  QN_LOG_DEBUG("ConnectionManager: getting external ip address");
  QN_LOG_DEBUG("ConnectionManager: preparing getip request");
  // Blocks for a cloud request on the calling thread, so callers must not hold a small lock. Every
  // failure below comes back as an empty string, which callers take as address unknown.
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
    // Made on the first start and reused by later ones, so the uuid given here stays with the
    // mapper for the manager's lifetime.
    mapper = std::make_shared<QNPortMapper>(tolvaneUUID(), settings_.port_mapper);
    {
      QNLockGuard lock(parts_mutex_);
      port_mapper_ = mapper;
    }
    // A stop that came before the mapper was published found none to
    // cancel; its flag, set before it looked, is seen here.
    if (stopping()) mapper->cancelExchanges();
  }
  mapper->start();
  // A fresh mapping for each start, since the listening port may have changed in between. It is
  // published before the router is asked, so externalPort() reads its result from this same
  // object.
  auto mapping = std::make_shared<QNPortMapping>(listening_port(), kDesiredExternalPort, kQNPortMappingTCP);
  {
    QNLockGuard lock(parts_mutex_);
    port_mapping_ = mapping;
  }
  // Under manual forwarding only the addresses are found; the router is not asked.
  (void)mapper->addPortMapping(mapping, true, manual_port_forwarding_);
}

void QNConnectionManager::disablePortForwarding() {
  QN_METHOD_SCOPE();
  if (auto mapper = port_mapper()) {
    // The mapper is stopped but not dropped; the next start finds it and starts it again.
    mapper->stop();
  }
}

// ------------------------------------------------------ direct or relayed

void QNConnectionManager::setupRelayedCommunication() {
  QN_METHOD_SCOPE();
  const std::string publicAddress = getExternalIpAddress();
  const std::string external = externalAddress();
  // Equal addresses mean that the router itself holds the address the cloud sees, with no further
  // translation in front of it. The empty test matters: two failed lookups would otherwise compare
  // equal and pass for a direct connection.
  if (!publicAddress.empty() && publicAddress == external) {
    // Clients reach a direct server only through a port the router forwards.
    if (externalPort() > 0) {
      QNLockGuard lock(registration_mutex_);
      // Marks the server as not relayed. The reachability monitor rejects this address as an
      // endpoint, so only the external address and port count from here on.
      relayed_address_ = "0.0.0.0";
      relayed_port_ = kQNInvalidPort;
      return;
    }
    QN_LOG_INFO(QNModuleName << "No external port is mapped on the router: trying relayed connectivity");
  }
  const std::vector<std::string> hosts = getRelayServersFromAgent();
  // However many hosts the agent names, they are tried until this deadline.
  const auto listDeadline = Clock::now() + settings_.relay_setup_timeout;
  // The first host that grants a port ends the loop. With a relay_setup_timeout of 30 s, a first
  // host that uses 12 s leaves 18 s to all the others together.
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
  // Reached with an empty list, after every host tried has failed, or after the list deadline. The
  // backup gets no shared deadline, so time spent on the list does not shorten its own bounds.
  if (!relay_server_connection()) {
    QN_LOG_ERROR(QNModuleName << "Relay connection could not be setup, trying backup relay server");
    (void)setupRelayServerConnection(settings_.backup_relay_host, settings_.relay_server_port, std::nullopt);
  }
  if (!relay_server_connection()) {
    // Not fatal: the caller still registers and opens the client-protocol server, which may be
    // reachable on the local network.
    QN_LOG_ERROR(QNModuleName << "Relay connection setup failed, will continue without relayed connectivity");
  }
}

std::vector<std::string> QNConnectionManager::getRelayServersFromAgent() {
  const std::string& host = settings_.relay_agent_host;
  const int port = settings_.relay_agent_port;
  auto agent = std::make_shared<QNAgentConnectionHandler>(host, port, settings_.agent);
  {
    QNLockGuard lock(agent_mutex_);
    // Tested under agent_mutex_, which pairs with StopLocked: it sets the flag before it takes
    // this lock. Either the flag is seen here, or the stop finds agent_ published and closes it.
    if (stopping()) return {};
    agent_ = agent;
    // Still true from an earlier dialogue; left so, it would end the next wait before the agent
    // had answered.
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
  // The connection serves only to fetch the list, so it is closed after success as well as
  // failure. Dropping agent_ below then leaves a later stop nothing to close.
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
  QNThread dialogue;
  const bool started = dialogue.Start([this, agent] {
    (void)agent->start();
    QNLockGuard lock(agent_mutex_);
    agent_finished_ = true;
    agent_condition_.SignalAll();
  });
  if (!started) {
    QN_LOG_ERROR("Relay agent dialogue not started: " << ErrnoText(errno));
    return;
  }
  bool finished = false;
  {
    QNMutexLock lock(agent_mutex_);
    // The condition does not test stopping(): a stop closes the handler, start() returns on the
    // dialogue thread, and that sets agent_finished_.
    finished = agent_condition_.WaitUntil(lock, deadline, [this]() REQUIRES(agent_mutex_) { return agent_finished_; });
  }
  if (!finished) {
    QN_LOG_ERROR("Relay agent dialogue not done within " << settings_.agent.dialogue_timeout.count() << " ms");
    agent->close();
  }
  // The thread uses this object's mutex and condition, so it must have ended before the method
  // returns. The close above makes its start() return, which keeps this join short after a
  // timeout.
  dialogue.Join();
}

bool QNConnectionManager::setupRelayServerConnection(const std::string& host, int port,
                                                     std::optional<Clock::time_point> deadline) {
  // True means that relay_ is in place with relayed_port_ and relayed_address_ set; false leaves
  // no relay_ behind. Only one relay connection is held at a time, so an earlier one is stopped
  // first.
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
    // While this is set, a dropped connection counts as the answer to this set-up instead of
    // queuing a refresh, so the next host can be tried at once.
    waiting_for_relay_port_ = true;
  }
  auto relay = std::make_shared<QNRelayServerConnectionHandler>(ip, port, settings_.relay);
  {
    QNLockGuard lock(parts_mutex_);
    relay_ = relay;
  }
  // Set before start(), since the connection may report its port or its failure before start()
  // returns.
  relay->set_observer(this);
  (void)relay->start();
  waitForRelayPort(deadline);
  QN_LOG_INFO(QNModuleName << "Received port from relay server [" << relayed_port() << "]");
  // A port granted just as a stop begins is turned down, and the connection is stopped here like a
  // failed one.
  if (relayed_port() != kQNInvalidPort && !stopping()) {
    QNLockGuard lock(registration_mutex_);
    relayed_address_ = ip;
    return true;
  }
  QN_LOG_ERROR(QNModuleName << "Invalid port while trying relay server [" << QNLogText(ip) << ":" << port << "]");
  // Stopped before the port is reset: this clears the observer, so a late grant has no way to
  // write relayed_port_ after the reset.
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
  // With a port_wait of 10 s and an io_timeout of 5 s the bound is 20 s; if the list deadline is 8
  // s away, the wait ends after 8 s.
  const auto end = deadline ? std::min(started + bound, *deadline) : started + bound;
  QNMutexLock lock(relay_port_mutex_);
  const bool answered = relay_port_condition_.WaitUntil(
      lock, end, [this]() REQUIRES(relay_port_mutex_) { return relay_port_answered_ || stopping(); });
  if (!answered) {
    QN_LOG_ERROR(QNModuleName << "No answer from the relay server within "
                              << std::chrono::duration_cast<std::chrono::milliseconds>(end - started).count() << " ms");
  }
  // Covers both a timeout and a stop. A stop makes the wait return true without any answer, so the
  // answer flag is tested rather than the wait's result.
  if (!relay_port_answered_) {
    relayed_port_ = kQNInvalidPort;
  }
  waiting_for_relay_port_ = false;
}

void QNConnectionManager::answerRelayPort(int port) {
  QNLockGuard lock(relay_port_mutex_);
  // Port and flag change under one lock, so a waiter that sees the flag also sees its port. One
  // Signal is enough because only the command thread waits here.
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
  // A failure is an answer too: the invalid port ends the wait at once instead of letting it run
  // to its bound.
  answerRelayPort(kQNInvalidPort);
}

void QNConnectionManager::relay_server_connection_failed() {
  QN_METHOD_SCOPE();
  QN_LOG_ERROR(QNModuleName << "Could not connect to relay server.");
  answerRelayPort(kQNInvalidPort);
}

// Runs on the connection's own thread, so it does not rebuild the connection itself. It either
// answers the waiting set-up or leaves the work to the command thread.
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
    QNLockGuard lock(parts_mutex_);
    // Moved out under the lock and stopped outside it, so accessors are not held up by the stop. A
    // second call finds null and does nothing.
    relay = std::move(relay_);
  }
  if (relay) {
    // Cleared first: no callback of this connection starts during its stop.
    relay->set_observer(nullptr);
    relay->stop();
  }
}

std::string QNConnectionManager::resolveHostToIP(const std::string& host) {
  // An empty host gives an empty address without a lookup, which setupRelayServerConnection()
  // treats as unresolved.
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
  // Opened whether or not the registration succeeded, so local clients are not shut out by a cloud
  // failure. The final state is set only after this step.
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
  // Held in a local so that the log below shows the very address that was sent, even if the mapper
  // finds another one meanwhile.
  const std::string external = externalAddress();
  request.set_external_address(external);
  request.set_external_port(externalPort());
  request.set_relayed_address(relayedAddress());
  request.set_relayed_port(relayed_port());
  request.set_relayed_is_tcp(true);
  auto preferences = Preferences();
  // Without preferences the request still goes out, just without these descriptive fields.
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
  // Two separate failures: here the exchange itself did not come about, while success() below
  // tells whether the cloud accepted the registration.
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
    QNLockGuard lock(parts_mutex_);
    server_ = server;
  }
  // A repeated registration finds the server active and leaves it alone. After a stop the same
  // object listens again, on the port valid by then.
  if (!server->IsActive()) {
    (void)server->Listen(listening_port());
  }
  if (auto relay = relay_server_connection()) {
    // Comes after Listen, so relayed clients are let in only once the server has been opened. Each
    // relay set-up makes a new handler, so this is repeated after every refresh.
    relay->set_accepts_clients(true);
  }
  QN_LOG_DEBUG("QNConnectionManager::start_servers() - finished");
}
