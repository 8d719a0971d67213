#include "net/qn_connection_manager.h"

#include <limits.h>
#include <unistd.h>

#include "common/qn_constants.h"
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
#include "net/qn_tcp_server.h"

namespace {

std::shared_ptr<QNPreferences> Preferences() {
  return QNServiceRegistry::RetriveService<QNPreferences>(kQNPreferencesServiceName);
}
std::shared_ptr<QNDaemon> Daemon() { return QNServiceRegistry::RetriveService<QNDaemon>(kQNDaemonServiceName); }
std::shared_ptr<QNAccountManager> Account() {
  return QNServiceRegistry::RetriveService<QNAccountManager>(kQNAccountManagerServiceName);
}

}  // namespace

QNConnectionManager::QNConnectionManager() : QNConnectionManager(QNConnectionSettings{}) {}

QNConnectionManager::QNConnectionManager(const QNConnectionSettings& settings)
    : settings_(settings), listening_port_(kQNDefaultListeningPort), relayed_port_(kQNInvalidPort) {
  refreshHostname();
}

QNConnectionManager::~QNConnectionManager() {
  // stop() ends the command thread; this is only the safety net for an
  // object dropped without it.
  if (command_thread_.joinable()) {
    stop();
  }
}

void QNConnectionManager::refreshHostname() {
  char name[HOST_NAME_MAX + 1] = {};
  host_name_ = gethostname(name, sizeof name - 1) == 0 ? name : "";
}

void QNConnectionManager::start() {
  QN_METHOD_SCOPE();
  QNLockGuard lifecycle(lifecycle_mutex_);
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
  {
    QNRecursiveLock lock(command_mutex_);
    command_slot_ = kNone;
  }
  command_thread_ = std::thread(&QNConnectionManager::ConnectionManagerThreadProc, this);
}

void QNConnectionManager::stop() {
  QN_METHOD_SCOPE();
  QNLockGuard lifecycle(lifecycle_mutex_);
  state_ = QNConnectionManagerState::STOPPING;
  auto daemon = Daemon();
  if (daemon) daemon->setBusy();
  stop_flag_ = true;
  if (command_thread_.joinable()) {
    SetCommand(kStop);
    QN_LOG_DEBUG("QNConnectionManager::stop() - waiting for conn manager thread to finish");
    command_thread_.join();
    QN_LOG_DEBUG("QNConnectionManager::stop() - waiting for conn manager thread has finished");
  }
  state_ = QNConnectionManagerState::STOPPED;
  if (daemon) daemon->setFinished();
}

void QNConnectionManager::SetCommand(int command) {
  QN_METHOD_SCOPE();
  QN_LOG_DEBUG(QNModuleName << "Sending command " << command);
  QNRecursiveLock lock(command_mutex_);
  command_slot_ = command;
  command_condition_.Signal();
  QN_LOG_DEBUG(QNModuleName << "command sent");
}

void QNConnectionManager::ConnectionManagerThreadProc() {
  QN_METHOD_SCOPE();
  QNRecursiveMutexLock lock(command_mutex_);
  HandleStart();
  if (auto daemon = Daemon()) daemon->setFinished();
  while (true) {
    QN_LOG_DEBUG(QNModuleName << "waiting for command...");
    command_condition_.Wait(lock, [this]() REQUIRES(command_mutex_) { return command_slot_ != kNone; });
    const int command = std::exchange(command_slot_, kNone);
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
    case kRegisterServerInfo:
      registerServerInfo();
      break;
    default:
      break;  // relay refresh: no relay connections are made yet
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
  registerServerInfo();
}

void QNConnectionManager::HandleStop() {
  QN_METHOD_SCOPE();
  if (auto server = this->server()) {
    server->Stop();
  }
  if (auto preferences = Preferences()) {
    preferences->PersistAll();
  }
}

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
  QN_LOG_DEBUG("ConnectionManager: received address " << address);
  return address;
}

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
  QN_LOG_INFO("Email: " << registeredUser->email());
  QN_LOG_INFO("User ID: " << registeredUser->user_id());
  QN_LOG_INFO("Tolvane ID: " << tolvaneUUID());
  QN_LOG_INFO("Hostname: " << tolvane_name());
  QN_LOG_INFO("Local IP: " << localAddress());
  QN_LOG_INFO("Local port: " << listening_port());
  QN_LOG_INFO("External IP: " << external);
  QN_LOG_INFO("External port: " << externalPort());
  QN_LOG_INFO("Relayed IP: " << relayedAddress());
  QN_LOG_INFO("Relayed port:" << relayed_port());
  QN_LOG_INFO("");
  if (preferences) {
    QN_LOG_INFO("App version: " << preferences->application_version());
    QN_LOG_INFO("Locale: " << preferences->locale());
    QN_LOG_INFO("System info: " << preferences->system_info());
    QN_LOG_INFO("Database version: " << preferences->db_version());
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
  QN_LOG_DEBUG("QNConnectionManager::start_servers() - finished");
}

int QNConnectionManager::server_port() const {
  const std::shared_ptr<QNTCPServer> server = this->server();
  return server && server->IsActive() ? server->port() : -1;
}

std::shared_ptr<QNTCPServer> QNConnectionManager::server() const {
  QNLockGuard lock(texts_mutex_);
  return server_;
}

std::shared_ptr<const QNUser> QNConnectionManager::user() const {
  QNLockGuard lock(texts_mutex_);
  return user_;
}

std::string QNConnectionManager::localAddress() const {
  auto preferences = Preferences();
  return preferences ? preferences->local_ip_address() : std::string();
}

std::string QNConnectionManager::externalAddress() const {
  if (manual_port_forwarding_) {
    QN_LOG_DEBUG("ConnectionManager: Manual port forwarding selected");
    QNLockGuard lock(texts_mutex_);
    return external_address_;
  }
  return "";
}

int QNConnectionManager::externalPort() const {
  QNLockGuard lock(texts_mutex_);
  if (manual_port_forwarding_ && !external_address_.empty()) {
    return listening_port_;
  }
  return kQNInvalidPort;  // no router mapping is made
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
  bool running = false;
  {
    QNLockGuard lifecycle(lifecycle_mutex_);
    running = command_thread_.joinable();
  }
  auto account = Account();
  if (account && account->isUserLoggedIn() && running) {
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
