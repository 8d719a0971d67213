#pragma once
// The change events of the library: the pending set of change kinds that the
// update hook records, the listener lists, and the notification thread that
// hands each recorded kind to its listeners. Owned by QNDatabaseService.
//
// Threads: RecordChange runs on whichever thread writes the library, inside
// its write; the notification thread delivers; Start and Stop run on the
// service's owner thread; AddListener and RemoveListener on the threads that
// start and stop the listening services.
//
// Guarantees: one notification mutex guards the pending set, the stop flag and
// the listener lists, and the thread holds it while it delivers. So after
// RemoveListener returns the listener is not being called and will not be
// called again, and several changes of one kind between two passes of the
// thread give one delivery. The thread wakes at the end of every wait interval
// (default 1 s) and earlier when a change comes while its last early wake-up is
// two clock seconds old. It ends when Stop asks and is joined there, or in the
// destructor.

#include <array>
#include <atomic>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/qn_mutex.h"
#include "common/qn_thread.h"
#include "common/qn_thread_annotations.h"
#include "library/qn_abstract_listener.h"

class QNChangeNotifier {
 public:
  // Whole seconds of a monotonic clock.
  using SecondsClock = std::function<std::int64_t()>;

  // An empty clock means the steady clock.
  QNChangeNotifier(std::chrono::milliseconds waitInterval, SecondsClock clock);
  QNChangeNotifier(const QNChangeNotifier&) = delete;
  QNChangeNotifier& operator=(const QNChangeNotifier&) = delete;
  ~QNChangeNotifier();

  // event 0, 1 or 2 (QNNotifEvent) and a listener; anything else is ignored.
  void AddListener(QNAbstractListener* listener, int event);
  // Removes every occurrence of the listener from that kind's list.
  void RemoveListener(QNAbstractListener* listener, int event);

  // Clears the stop flag and the pending set and starts the thread.
  [[nodiscard]] bool Start();
  // Sets the stop flag, drops what is pending, wakes the thread and joins it
  // (on the notification thread itself it cannot join, so it lets it end alone).
  void Stop();

  std::int64_t Now() const;
  // Records a row change (SQLite operation code) when it is one of
  // librarydb.t_resources, then wakes the thread early when it is due. `now` is
  // the reading taken when the hook was entered.
  void RecordChange(int operation, const char* database, const char* table, std::int64_t now);

 private:
  // Shared with the thread, so a thread that could not be joined never
  // outlives what it reads.
  struct State {
    std::chrono::milliseconds wait_interval;
    SecondsClock clock;
    // Time of the last early wake-up; read and written by writers only.
    std::atomic<std::int64_t> last_notification{0};

    // The notification mutex (lock order: see QNDatabaseService).
    QNMutex mutex;
    QNCondVar wake;
    std::array<std::vector<QNAbstractListener*>, 3> listeners GUARDED_BY(mutex);
    std::bitset<3> pending GUARDED_BY(mutex);
    bool stop GUARDED_BY(mutex) = false;
    bool running GUARDED_BY(mutex) = false;
  };

  static void NotificationThreadLoop(std::shared_ptr<State> state);
  static void NotifyListeners(State& state, QNNotifEvent event) REQUIRES(state.mutex);

  std::shared_ptr<State> state_;
  QNThread thread_;
};
