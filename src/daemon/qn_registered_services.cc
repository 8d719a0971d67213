/*
 * Fetches the daemon's shared services from the service registry, pairing each type with its name
 * constant. Nothing is cached here, so every call looks the service up again and its result
 * reflects the registry at that moment.
 */
#include "daemon/qn_registered_services.h"

#include "common/qn_constants.h"
#include "common/qn_service_registry.h"
#include "daemon/qn_account_manager.h"
#include "daemon/qn_daemon.h"
#include "daemon/qn_preferences.h"
#include "net/qn_connection_manager.h"

std::shared_ptr<QNPreferences> Preferences() {
  return QNServiceRegistry::RetriveService<QNPreferences>(kQNPreferencesServiceName);
}

std::shared_ptr<QNDaemon> Daemon() { return QNServiceRegistry::RetriveService<QNDaemon>(kQNDaemonServiceName); }

std::shared_ptr<QNAccountManager> Account() {
  return QNServiceRegistry::RetriveService<QNAccountManager>(kQNAccountManagerServiceName);
}

std::shared_ptr<QNConnectionManager> ConnectionManager() {
  return QNServiceRegistry::RetriveService<QNConnectionManager>(kQNConnectionManagerServiceName);
}
