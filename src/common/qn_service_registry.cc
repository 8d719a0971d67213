/*
 * Keeps the name-to-service map behind one mutex. Registering and removing move the old pointer
 * out of the map, so that a last release happens after unlocking.
 */
#include "common/qn_service_registry.h"

QNMutex QNServiceRegistry::mutex_;
std::map<std::string, std::shared_ptr<QNService>> QNServiceRegistry::services_;

void QNServiceRegistry::RegisterService(const std::string& name, const std::shared_ptr<QNService>& service) {
  std::shared_ptr<QNService> replaced;  // released after the lock, outside it
  QNLockGuard lock(mutex_);
  auto& entry = services_[name];
  replaced = std::move(entry);
  entry = service;
}

void QNServiceRegistry::RemoveService(const std::string& name) {
  // Declared before the lock, hence destroyed after it: a service's destructor never runs under
  // the mutex.
  std::shared_ptr<QNService> removed;
  QNLockGuard lock(mutex_);
  if (auto it = services_.find(name); it != services_.end()) {
    removed = std::move(it->second);
    services_.erase(it);
  }
}

std::shared_ptr<QNService> QNServiceRegistry::Find(const std::string& name) {
  QNLockGuard lock(mutex_);
  const auto it = services_.find(name);
  // The shared pointer is copied while the lock is held.
  return it == services_.end() ? nullptr : it->second;
}
