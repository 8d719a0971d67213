#include "library/qn_change_notifier.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/qn_errno_text.h"
#include "common/qn_logger.h"

namespace {

const char* const kKindNames[] = {"DELETE", "INSERT", "UPDATE"};

bool IsKind(int event) { return event >= kQNNotifDelete && event <= kQNNotifUpdate; }

std::int64_t SteadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The pending bit of an SQLite operation code, or -1.
int KindOfOperation(int operation) {
  switch (operation) {
    case SQLITE_DELETE:
      return kQNNotifDelete;
    case SQLITE_INSERT:
      return kQNNotifInsert;
    case SQLITE_UPDATE:
      return kQNNotifUpdate;
    default:
      return -1;
  }
}

}  // namespace

QNChangeNotifier::QNChangeNotifier(std::chrono::milliseconds waitInterval, SecondsClock clock)
    : state_(std::make_shared<State>()) {
  state_->wait_interval = waitInterval;
  state_->clock = clock ? std::move(clock) : SecondsClock(&SteadySeconds);
  state_->last_notification = state_->clock();
}

QNChangeNotifier::~QNChangeNotifier() { Stop(); }

std::int64_t QNChangeNotifier::Now() const { return state_->clock(); }

void QNChangeNotifier::AddListener(QNAbstractListener* listener, int event) {
  if (listener == nullptr || !IsKind(event)) {
    return;
  }
  QNMutexLock lock(state_->mutex);
  auto& list = state_->listeners[static_cast<size_t>(event)];
  QN_LOG_DEBUG("Adding " << kKindNames[event] << " listener. " << list.size() + 1 << " listeners");
  list.push_back(listener);
}

void QNChangeNotifier::RemoveListener(QNAbstractListener* listener, int event) {
  if (listener == nullptr || !IsKind(event)) {
    return;
  }
  QNMutexLock lock(state_->mutex);
  auto& list = state_->listeners[static_cast<size_t>(event)];
  list.erase(std::remove(list.begin(), list.end(), listener), list.end());
  QN_LOG_DEBUG("Removing " << kKindNames[event] << " listener. " << list.size() << " listeners remaining");
}

bool QNChangeNotifier::Start() {
  {
    QNMutexLock lock(state_->mutex);
    state_->stop = false;
    state_->running = false;
    state_->pending.reset();
  }
  if (!thread_.Start([state = state_] { NotificationThreadLoop(state); })) {
    QN_LOG_ERROR("Could not start the database notification thread: " << ErrnoText(errno));
    return false;
  }
  // Returns once the thread waits for changes, so the first change after Start
  // is delivered by a pass like every later one.
  QNMutexLock lock(state_->mutex);
  state_->wake.Wait(lock, [this]() REQUIRES(state_->mutex) { return state_->running; });
  return true;
}

void QNChangeNotifier::Stop() {
  if (thread_.IsCurrent()) {
    // Only a listener's onEvent runs on this thread, inside a delivery that
    // already holds the notification mutex: set the flag and let it end alone.
    state_->mutex.AssertHeld();
    state_->stop = true;
    state_->pending.reset();
    thread_.Detach();
    return;
  }
  {
    QNMutexLock lock(state_->mutex);
    state_->stop = true;
    state_->pending.reset();
  }
  state_->wake.SignalAll();
  thread_.Join();
}

void QNChangeNotifier::RecordChange(int operation, const char* database, const char* table, std::int64_t now) {
  const int kind = KindOfOperation(operation);
  {
    QNMutexLock lock(state_->mutex);
    if (!state_->stop && kind >= 0 && database != nullptr && table != nullptr &&
        std::strcmp(database, "librarydb") == 0 && std::strcmp(table, "t_resources") == 0) {
      state_->pending.set(static_cast<size_t>(kind));
    }
  }
  // Readings are whole seconds, so "more than a second" means two readings at
  // least two seconds apart. Any change counts, whatever table it touched.
  if ((now - state_->last_notification.load()) * 1000 > 1000) {
    state_->last_notification = state_->clock();
    state_->wake.Signal();
  }
}

void QNChangeNotifier::NotificationThreadLoop(std::shared_ptr<State> state) {
  QNMutexLock lock(state->mutex);
  // Start waits for this; it is seen once this thread waits and so has
  // released the mutex.
  state->running = true;
  state->wake.SignalAll();
  for (;;) {
    while (!state->stop && state->pending.none()) {
      (void)state->wake.WaitFor(lock, state->wait_interval);
    }
    if (state->stop) {
      return;
    }
    for (int kind = kQNNotifDelete; kind <= kQNNotifUpdate; ++kind) {
      if (state->pending.test(static_cast<size_t>(kind))) {
        NotifyListeners(*state, static_cast<QNNotifEvent>(kind));
      }
    }
    state->pending.reset();
  }
}

void QNChangeNotifier::NotifyListeners(State& state, QNNotifEvent event) {
  if (!IsKind(event)) {
    return;
  }
  const auto& list = state.listeners[event];
  QN_LOG_DEBUG("DatabaseService::NotifyListeners - " << list.size() << " " << kKindNames[event] << " listeners");
  for (QNAbstractListener* listener : list) {
    if (listener != nullptr) {
      listener->onEvent(kQNEventSourceDatabase, event);
    }
  }
}
