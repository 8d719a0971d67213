// QNConnectionManager: the address monitor with its self-ping and the
// reachability monitor, the two threads that restart the manager when the
// server is no longer reachable.

#include "common/qn_log_text.h"
#include "common/qn_logger.h"
#include "common/qn_method_scope_logger.h"
#include "common/qn_networking_constants.h"
#include "daemon/qn_preferences.h"
#include "daemon/qn_registered_services.h"
#include "net/qn_connection_manager.h"
#include "net/qn_port_mapper.h"
#include "protocol/qn_request_ping.h"

namespace {

bool ValidAddress(const std::string& address) {
  return !address.empty() && address != "0.0.0.0" && address != "255.255.255.255";
}

}  // namespace

void QNConnectionManager::setMonitorStop(bool stop) {
  QNLockGuard lock(address_monitor_mutex_);
  address_monitor_stop_ = stop;
  address_monitor_condition_.SignalAll();
}

bool QNConnectionManager::getMonitorStop() const {
  QNLockGuard lock(address_monitor_mutex_);
  return address_monitor_stop_;
}

void QNConnectionManager::setICMStop(bool stop) {
  QNLockGuard lock(reachability_monitor_mutex_);
  reachability_monitor_stop_ = stop;
  reachability_monitor_condition_.SignalAll();
}

bool QNConnectionManager::getICMStop() const {
  QNLockGuard lock(reachability_monitor_mutex_);
  return reachability_monitor_stop_;
}

void QNConnectionManager::IpAddressMonitor() {
  QN_METHOD_SCOPE();
  while (true) {
    // Held for the whole cycle, restart included (setMonitorStop waits for it),
    // except while the self-ping is awaited.
    QNMutexLock lock(address_monitor_mutex_);
    const bool woken =
        address_monitor_condition_.WaitFor(lock, settings_.address_check_period,
                                           [this]() REQUIRES(address_monitor_mutex_) { return address_monitor_stop_; });
    if (address_monitor_stop_) {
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
  if (!SelfPing(newAddress, lock) && !address_monitor_stop_) {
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
  (void)address_monitor_condition_.WaitFor(lock, settings_.self_ping_wait, [this]() REQUIRES(address_monitor_mutex_) {
    return address_monitor_stop_ || ping_answered_;
  });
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
  address_monitor_condition_.SignalAll();
}

void QNConnectionManager::InternetConnectionMonitor() {
  QN_METHOD_SCOPE();
  while (true) {
    QNMutexLock lock(reachability_monitor_mutex_);
    const bool woken = reachability_monitor_condition_.WaitFor(
        lock, settings_.reachability_period,
        [this]() REQUIRES(reachability_monitor_mutex_) { return reachability_monitor_stop_; });
    if (reachability_monitor_stop_) {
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
