#include "daemon/qn_helper_processes_manager.h"

#include <utility>

#include "common/qn_logger.h"

bool QNHelperProcessesManager::AddProcess(const QNAbstractHelperProcessPtr& process, std::string name) {
  QN_LOG_DEBUG("bool QNHelperProcessesManager::AddProcess(const QNAbstractHelperProcessPtr&, std::string)"
               << " process name: " << name);
  QNAbstractHelperProcessPtr replaced;
  {
    QNMutexLock lock(mutex_);
    auto& entry = processes_[name];
    replaced = std::move(entry);
    entry = process;
  }
  // Let go of a replaced process outside the lock: if this was its last
  // reference, its destructor stops it, which may take the stop grace.
  replaced.reset();
  if (process != nullptr && process->StartProcess()) {
    return true;
  }
  RemoveProcess(name);
  QN_LOG_ERROR("Process [" << name << "] could not be started");
  return false;
}

void QNHelperProcessesManager::RemoveProcess(std::string name) {
  QNAbstractHelperProcessPtr process;
  {
    QNMutexLock lock(mutex_);
    const auto it = processes_.find(name);
    if (it == processes_.end()) {
      return;
    }
    // Erased first: a helper that is being stopped takes no new work.
    process = std::move(it->second);
    processes_.erase(it);
  }
  if (process != nullptr) {
    process->StopProcess();
  }
}

void QNHelperProcessesManager::ClearProcesses() {
  std::map<std::string, QNAbstractHelperProcessPtr> processes;
  {
    QNMutexLock lock(mutex_);
    processes.swap(processes_);
  }
  for (const auto& entry : processes) {
    if (entry.second != nullptr) {
      entry.second->StopProcess();
    }
  }
}

QNAbstractHelperProcessPtr QNHelperProcessesManager::Find(const std::string& name) {
  QNMutexLock lock(mutex_);
  const auto it = processes_.find(name);
  return it == processes_.end() ? nullptr : it->second;
}
