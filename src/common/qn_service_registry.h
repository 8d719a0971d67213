#pragma once
// The process-wide map from service name to service. Lookups share ownership,
// so a service removed while a thread still uses it lives until that thread
// lets go. Every map operation holds one mutex for its own duration only,
// never across a call into a service, so any thread may look services up
// while the start-up, run loop or stop sequence registers and removes them.

#include <map>
#include <memory>
#include <string>

#include "common/qn_mutex.h"
#include "common/qn_service.h"

class QNServiceRegistry {
 public:
  QNServiceRegistry() = delete;

  static void RegisterService(const std::string& name, const std::shared_ptr<QNService>& service);
  static void RemoveService(const std::string& name);

  // The entry cast to T (unchecked: the name decides the type), or empty.
  template <typename T>
  static std::shared_ptr<T> RetriveService(const std::string& name) {
    return std::static_pointer_cast<T>(Find(name));
  }

 private:
  static std::shared_ptr<QNService> Find(const std::string& name);

  static QNMutex mutex_;
  static std::map<std::string, std::shared_ptr<QNService>> services_ GUARDED_BY(mutex_);
};
