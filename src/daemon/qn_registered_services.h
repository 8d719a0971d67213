#pragma once
// Shortcuts to the daemon's own services in the service registry, each
// looked up under the name it is registered with. Each result is empty while
// that service is not registered (before the daemon has made it, or between
// two runs of its run loop), so callers test it. Reentrant.

#include <memory>

class QNAccountManager;
class QNConnectionManager;
class QNDaemon;
class QNPreferences;

std::shared_ptr<QNPreferences> Preferences();
std::shared_ptr<QNDaemon> Daemon();
std::shared_ptr<QNAccountManager> Account();
std::shared_ptr<QNConnectionManager> ConnectionManager();
