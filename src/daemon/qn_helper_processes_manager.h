#pragma once
// The daemon's registry of helper programs: the supervisor of each running
// helper under the program's name ("quarnel_mediainfo" for the life of the
// process, "quarnel_gd" from each start of the services to their stop). A
// helper is started when it is added and stopped when it is removed.
//
// Threads: the start-up and shutdown sequences, the run loop, the thread that
// stops the services, the thumbnail job stack and the metadata extractor.
// The mutex guards the map only and is never held while a helper starts or
// stops (which may take the whole stop grace). A lookup returns its own
// reference, so a supervisor outlives its entry for a caller still using it.

#include <map>
#include <memory>
#include <string>

#include "common/qn_mutex.h"
#include "common/qn_service.h"
#include "library/qn_abstract_helper_process.h"

using QNAbstractHelperProcessPtr = std::shared_ptr<QNAbstractHelperProcess>;

class QNHelperProcessesManager : public QNService {
 public:
  QNHelperProcessesManager() = default;
  ~QNHelperProcessesManager() override = default;

  // Stores the process under the name (replacing an entry of that name, whose
  // process is not stopped) and starts it. On a failed start the entry is
  // removed again and false is returned.
  bool AddProcess(const QNAbstractHelperProcessPtr& process, std::string name) EXCLUDES(mutex_);
  // Stops the process of that name and erases its entry; an unknown name
  // changes nothing.
  void RemoveProcess(std::string name) EXCLUDES(mutex_);
  // Stops every process, in name order, and empties the registry.
  void ClearProcesses() EXCLUDES(mutex_);

  // The process of that name as T (unchecked: the name decides the type), or
  // an empty pointer.
  template <class T>
  std::shared_ptr<T> RetriveProcess(const std::string& name) {
    return std::static_pointer_cast<T>(Find(name));
  }

 private:
  QNAbstractHelperProcessPtr Find(const std::string& name) EXCLUDES(mutex_);

  QNMutex mutex_;
  std::map<std::string, QNAbstractHelperProcessPtr> processes_ GUARDED_BY(mutex_);
};
