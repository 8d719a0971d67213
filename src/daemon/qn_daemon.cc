/*
 * Brings the daemon up, keeps it running and takes it down again. Initialize builds the services
 * that outlive a run, Run opens the control port and starts the run-loop thread, and that thread
 * logs on, sets up the library services and starts the connection manager. Stop and the run loop
 * then meet through should_stop_, run_loop_finished_ and services_stopped_, in that order. The
 * status is brought up to date when it is read, from the connection manager's state at that
 * moment. Initialize has to come before Run.
 */
#include "daemon/qn_daemon.h"

#include <openssl/ssl.h>

#include <cerrno>
#include <chrono>

#include "common/qn_constants.h"
#include "common/qn_encoding.h"
#include "common/qn_errno_text.h"
#include "common/qn_log_text.h"
#include "common/qn_logger.h"
#include "common/qn_method_scope_logger.h"
#include "common/qn_service_registry.h"
#include "daemon/qn_account_manager.h"
#include "daemon/qn_init_helpers.h"
#include "daemon/qn_preferences.h"
#include "daemon/qn_secretkey_manager.h"
#include "daemon/qn_service_control.h"
#include "daemon/qn_service_settings.h"
#include "net/qn_connection_manager.h"

QNDaemon::QNDaemon() = default;

// The run-loop thread uses this object's members, so it must have ended before they go. Stop is
// skipped on that thread itself, which cannot wait for its own end.
QNDaemon::~QNDaemon() {
  if (run_loop_thread_.Joinable() && !run_loop_thread_.IsCurrent()) {
    Stop();
  }
}

bool QNDaemon::InitializeSSL() {
  // OpenSSL 3 locks by itself: no thread callbacks to install.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  return true;
}

// The settings come first because the helper, the connection manager and the control port are all
// configured from them.
bool QNDaemon::Initialize(const std::string& configurationPath) {
  QN_METHOD_SCOPE();
  InitializeSSL();
  preferences_ = std::make_shared<QNPreferences>();
  QNServiceRegistry::RegisterService(kQNPreferencesServiceName, preferences_);
  // The user folders get their lower-case names before the last user's file
  // is looked up under one.
  (void)preferences_->Init(configurationPath, [this] { ConvertUsersFolderToLowercase(); });
  // Started only now, so that it runs with the settings' waits and CPU limit.
  StartMediaInfoHelper(HelperProcessTimingFrom(*preferences_));
  account_ = std::make_shared<QNAccountManager>();
  QNServiceRegistry::RegisterService(kQNAccountManagerServiceName, account_);
  connection_manager_ = std::make_shared<QNConnectionManager>(ConnectionSettingsFrom(*preferences_));
  QNServiceRegistry::RegisterService(kQNConnectionManagerServiceName, connection_manager_);
  // The hooks hold the manager weakly, so the settings object does not keep it alive; once it is
  // gone, a changed port or forwarding switch does nothing here.
  std::weak_ptr<QNConnectionManager> manager = connection_manager_;
  preferences_->SetConnectionManagerHooks(
      [manager](int port) {
        if (auto cm = manager.lock()) cm->setListeningPort(port);
      },
      [manager](bool on) {
        if (auto cm = manager.lock()) cm->setManualPortForward(on);
      });
  service_control_ = std::make_shared<QNServiceControl>(ControlPortLimitsFrom(*preferences_));
  QNServiceRegistry::RegisterService(kQNServiceControlServiceName, service_control_);
  initialized_ = true;
  return true;
}

// Returns as soon as the run-loop thread is started; log-on and set-up go on in the background and
// are followed through status, stage and busy count. The control port may already be listening,
// since Stop leaves it open and only StopAll closes it.
void QNDaemon::Run() {
  QN_METHOD_SCOPE();
  if (!initialized_) {
    QN_LOG_ERROR("Daemon not initialized, can not run");
    return;
  }
  if (!service_control_->IsRunning() && !service_control_->Listen(preferences_->control_port())) {
    QN_LOG_ERROR("(QNDaemon) cannot start service control.");
    return;
  }
  {
    QNMutexLock lock(status_mutex_);
    status_ = QNDaemonStatus::STARTING;
  }
  setBusy();
  set_stage(QNDaemonStage::INIT);
  set_stage_info("Initializing...");
  {
    // Reset before the thread exists: after an earlier Stop both should_stop_ and
    // services_stopped_ are still true, and a new run loop would skip its set-up and leave at
    // once.
    QNMutexLock lock(mutex_);
    should_stop_ = false;
    run_loop_finished_ = false;
    services_stopped_ = false;
  }
  QN_LOG_DEBUG("(QNDaemon) Starting RunLoop thread...");
  if (!run_loop_thread_.Start([this] { RunLoop(); })) {
    QN_LOG_ERROR("(QNDaemon) cannot start the RunLoop thread: " << ErrnoText(errno));
    // Without a thread nobody else would confirm the end, and a later Stop would wait for
    // run_loop_finished_.
    EndRunLoop(true, "Initialization failed.");
  }
}

// Each early exit goes through EndRunLoop, so that a waiting Stop is released. The connection
// manager is started last, and is stopped here only on the path that started it.
void QNDaemon::RunLoop() {
  QN_METHOD_SCOPE();
  {
    QNMutexLock lock(mutex_);
    run_loop_finished_ = false;
  }
  QN_LOG_INFO("Starting daemon\n");
  set_stage(QNDaemonStage::INIT);
  set_stage_info("Logging on...");
  if (!LogOn()) {
    QN_LOG_ERROR("Login failed.\nStoping...\n");
    EndRunLoop(true, "Could not logon automatically.");
    return;
  }
  set_stage(QNDaemonStage::INIT);
  set_stage_info("Initializing...");
  auto keys = std::make_shared<QNSecretKeyManager>(SharedKeySweepPeriodFrom(*preferences_));
  if (!keys->Start()) {
    EndRunLoop(true, "Initialization failed.");
    return;
  }
  QNServiceRegistry::RegisterService(QNSecretKeyManager::kName, keys);

  if (!SetUpLibraryServices()) {
    EndRunLoop(true, "Initialization failed.");
    return;
  }
  set_stage(QNDaemonStage::POSTSCAN);
  set_stage_info("Starting services...");
  // The busy count is 2 here, 1 from Run and 1 from SetUpLibraryServices. This takes it to 1, and
  // the call after the manager's start, or EndRunLoop on an early exit, takes it to 0.
  setFinished();
  if (!StartServices()) {
    EndRunLoop(true, "Initialization failed.");
    return;
  }
  // A stop during set-up ends here, before the connection manager is started, so there is nothing
  // to hand back and no wait for services_stopped_.
  if (should_stop_) {
    set_stage(QNDaemonStage::IDLE);
    EndRunLoop(false, "Stopping");
    QN_LOG_INFO("\nStoping Quarnel daemon...");
    return;
  }
  // Before the start: the manager sets its own stage text as its start
  // sequence begins, and that is the text a status report shows meanwhile.
  set_stage(QNDaemonStage::IDLE);
  set_stage_info("");
  {
    QNMutexLock lock(status_mutex_);
    connection_started_ = true;
  }
  connection_manager_->start();
  setFinished();
  PrintStatus();
  QN_LOG_INFO("RunLoop() - Running main lock");
  WaitForStopRequest();
  QN_LOG_INFO("Stopping RunLoop (daemon) - waiting for service stop confirmation");
  // Holds the manager's stop back until Stop has stopped the library services.
  WaitForServicesStopped();
  QN_LOG_INFO("\nStoping Quarnel daemon...");
  connection_manager_->stop();
}

// Tries the cheapest way in first: autologin, then login, then registration with the same email
// and digest. Each step is judged by isUserLoggedIn, not by a return value.
bool QNDaemon::LogOn() {
  if (preferences_->have_user_credentials()) {
    QN_LOG_INFO("User credentials in config");
    const std::string email = preferences_->user_email();
    // Autologin is tried only when the configured address is the last one logged in; with a
    // different address the configured credentials are used directly.
    if (email == preferences_->last_logged_in_user_email()) {
      account_->attemptAutologin();
    }
    if (!account_->isUserLoggedIn()) {
      const std::string password = preferences_->user_password();
      const std::string digest = Base64Encode(Md5(password), false);
      account_->login(email, digest);
      if (!account_->isUserLoggedIn()) {
        account_->registerUser(email, digest);
      }
    }
  } else {
    QN_LOG_WARN("No user credentials in config, trying autologin");
    account_->attemptAutologin();
  }
  return account_->isUserLoggedIn();
}

// The database comes first because the notification and metadata set-up look it up in the
// registry. should_stop_ is read again before each step, so a stop skips what is left and still
// returns true: false means a real failure.
bool QNDaemon::SetUpLibraryServices() {
  if (!should_stop_ && !InitializeDatabaseService()) {
    QN_LOG_ERROR("Database service initialization failed.\n");
    return false;
  }
  if (!should_stop_ && !InitializeNotificationService()) {
    QN_LOG_ERROR("Notification service initialization failed.\n");
    return false;
  }
  if (!should_stop_ && !InitializeMetadataService()) {
    QN_LOG_ERROR("Metadata service initialization failed.\n");
    return false;
  }
  // Counted even when a stop skips the scan, because RunLoop calls setFinished once after every
  // true return. The failure path below gives it back itself.
  setBusy();
  if (!should_stop_ && !InitializeScanningService()) {
    if (should_stop_) {
      // The scan ended because a stop was asked for: no failure, the run
      // loop leaves through its "Stopping" step.
      return true;
    }
    QN_LOG_ERROR("Scanning service initialization failed.\n");
    setFinished();
    return false;
  }
  return true;
}

// Stage and text are written before run_loop_finished_, so a Stop that this wakes cannot have its
// own later stage and text overwritten from here.
void QNDaemon::EndRunLoop(bool failed, const std::string& stageText) {
  if (failed) {
    set_stage(QNDaemonStage::ERROR);
  }
  set_stage_info(stageText);
  setFinished();
  {
    QNMutexLock lock(mutex_);
    run_loop_finished_ = true;
  }
  condition_.SignalAll();
}

void QNDaemon::WaitForStopRequest() {
  QNMutexLock lock(mutex_);
  // The condition is tested before sleeping, so a stop requested before this point is not missed.
  condition_.Wait(lock, [this] { return should_stop_.load(); });
  QN_LOG_INFO("RunLoop() - should_stop_ detected");
  run_loop_finished_ = true;
  lock.Unlock();
  condition_.SignalAll();
}

void QNDaemon::WaitForServicesStopped() {
  QNMutexLock lock(mutex_);
  // Both sides share one condition variable; a wake-up meant for the other side just fails this
  // test and waits on.
  condition_.Wait(lock, [this]() REQUIRES(mutex_) { return services_stopped_; });
}

// Callable without a preceding Run: run_loop_finished_ starts out true, so the wait below ends at
// once.
void QNDaemon::Stop() {
  QN_METHOD_SCOPE();
  setBusy();
  {
    QNMutexLock lock(status_mutex_);
    connection_started_ = false;
    status_ = QNDaemonStatus::STOPPING;
    set_stage(QNDaemonStage::IDLE);
    set_stage_info("Stopping...");
  }
  {
    QNMutexLock lock(mutex_);
    // Set under mutex_ although it is atomic. Otherwise the change and its signal could fall
    // between the run loop's test and its sleep, and the wake-up would be lost.
    should_stop_ = true;
  }
  condition_.SignalAll();
  QN_LOG_DEBUG("Stopping Daemon - waiting for Run Loop stop confirmation");
  {
    // The stage is not signalled: look at it once a second as well.
    QNMutexLock lock(mutex_);
    while (!run_loop_finished_ && stage() != QNDaemonStage::ERROR) {
      (void)condition_.WaitFor(lock, std::chrono::seconds(1));
    }
  }
  QN_LOG_DEBUG("Stopping Daemon - Run Loop stop confirmed. Stopping all services..");
  // Must come before services_stopped_ is set, since that flag lets the run loop go on to stop the
  // connection manager.
  StopRunLoopServices();
  {
    QNMutexLock lock(mutex_);
    services_stopped_ = true;
  }
  condition_.SignalAll();
  QN_LOG_DEBUG("Joining run loop thread");
  run_loop_thread_.Join();  // a stop from the run loop itself detaches it and ends with it
  QN_LOG_DEBUG("Joining run loop thread joined");
  RemoveRunLoopServices();
  QN_LOG_DEBUG("Services removed");
  {
    QNMutexLock lock(status_mutex_);
    // Cleared a second time because the run loop may have set it after the first clearing, if it
    // had already passed its last should_stop_ check.
    connection_started_ = false;
    status_ = QNDaemonStatus::OFFLINE;
    set_stage_info("Offline");
    set_stage(QNDaemonStage::IDLE);
  }
  setFinished();
  scanned_files_ = 0;
  total_files_ = 0;
  // Drops whatever the interrupted set-up still had counted, so isReady holds after a stop.
  clearBusy();
}

void QNDaemon::StopAll() {
  Stop();
  if (service_control_ && service_control_->IsRunning()) {
    service_control_->Stop();
  }
}

QNDaemonStatus QNDaemon::status() {
  updateStatus();
  return status_.load();
}

void QNDaemon::updateStatus() {
  if (!connection_manager_) {
    return;
  }
  // Read before status_mutex_ is taken, so it may be slightly old. That does no harm to a stop:
  // the status is tested under the lock, and STOPPING is not followed.
  const QNConnectionManagerState state = connection_manager_->state();
  QNMutexLock lock(status_mutex_);
  const QNDaemonStatus status = status_.load();
  // The first start, and every later start of the manager (a monitor's
  // restart) while the run loop keeps it running, report alike.
  const bool follows = status == QNDaemonStatus::STARTING ||
                       (connection_started_ && (status == QNDaemonStatus::ONLINE || status == QNDaemonStatus::OFFLINE));
  if (!follows) {
    return;
  }
  switch (state) {
    case QNConnectionManagerState::REGISTERED:
      status_ = QNDaemonStatus::ONLINE;
      set_stage(QNDaemonStage::IDLE);
      set_stage_info("Online");
      break;
    case QNConnectionManagerState::REGISTRATION_FAILED:
      status_ = QNDaemonStatus::OFFLINE;
      set_stage(QNDaemonStage::IDLE);
      set_stage_info("Offline");
      break;
    case QNConnectionManagerState::STARTED:
    case QNConnectionManagerState::REGISTERING:
      // A start after a failed one is under way: starting, as at first. An
      // online daemon stays online (its clients are served) until the
      // start's registration says otherwise.
      if (status == QNDaemonStatus::OFFLINE) {
        status_ = QNDaemonStatus::STARTING;
      }
      break;
    default:
      break;
  }
}

std::string QNDaemon::stage_info() const {
  QNMutexLock lock(stage_text_mutex_);
  return stage_text_;
}

void QNDaemon::set_stage_info(const std::string& text) {
  QNMutexLock lock(stage_text_mutex_);
  stage_text_ = text;
}

std::string QNDaemon::stage_to_string(QNDaemonStage stage) {
  switch (stage) {
    case QNDaemonStage::INIT:
      return "INIT";
    case QNDaemonStage::SCANNING:
      return "SCANNING";
    case QNDaemonStage::POSTSCAN:
      return "POSTSCAN";
    case QNDaemonStage::IDLE:
      return "IDLE";
    default:
      return "ERROR";
  }
}

// Lowers the count by one but not below 0, so 2 becomes 1 and 0 stays 0. A failed exchange reloads
// busy, and the new value is computed again from it.
void QNDaemon::setFinished() {
  int busy = busy_.load();
  while (!busy_.compare_exchange_weak(busy, busy > 0 ? busy - 1 : 0)) {
  }
}

// The total has to be set first: with a total of 10, a count of 12 is stored as 10, and with a
// total of 0 every count is stored as 0.
void QNDaemon::set_scanned_files_count(unsigned count) { scanned_files_ = std::min(count, total_files_.load()); }

void QNDaemon::PrintStatus() {
  if (qn_log_level <= kQNLogWarn) {
    return;
  }
  QN_LOG_INFO("\n");
  if (account_ && account_->isUserLoggedIn()) {
    QN_LOG_INFO("Logged in as: " << QNLogText(account_->user()->email()) << "\n");
  }
  if (connection_manager_ && connection_manager_->state() == QNConnectionManagerState::REGISTERED) {
    const auto& cm = *connection_manager_;
    QN_LOG_INFO("Registered with the following information:");
    QN_LOG_INFO("-----------");
    QN_LOG_INFO("Local address: " << QNLogText(cm.localAddress()));
    QN_LOG_INFO("Local port: " << cm.listening_port());
    QN_LOG_INFO("External address: " << QNLogText(cm.externalAddress()));
    QN_LOG_INFO("External port:" << cm.externalPort());
    QN_LOG_INFO("relay address: " << QNLogText(cm.relayedAddress()));
    QN_LOG_INFO("relay port: " << cm.relayed_port());
    QN_LOG_INFO("Hostname: " << QNLogText(cm.tolvane_name()));
  }
}
