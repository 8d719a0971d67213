#pragma once
// What a background service implements to hear that the library table
// t_resources changed. An event names only the kind of change, never the rows;
// the listener queries the library itself later.
//
// Threads: onEvent runs on the database service's notification thread while
// that thread holds the notification mutex. It must only record the event and
// wake the listener's own thread (taking the listener's own mutex is fine). It
// must not touch the library, the database service, or call AddListener or
// RemoveListener, which take the notification mutex.

// The kind of change; also the bit of the pending set and the listener list.
enum QNNotifEvent {
  kQNNotifDelete = 0,
  kQNNotifInsert = 1,
  kQNNotifUpdate = 2,
};

// Where an event comes from; the database service always sends 0.
enum QNEventSource {
  kQNEventSourceDatabase = 0,
};

class QNAbstractListener {
 public:
  QNAbstractListener() = default;
  QNAbstractListener(const QNAbstractListener&) = delete;
  QNAbstractListener& operator=(const QNAbstractListener&) = delete;
  virtual ~QNAbstractListener() = default;

  // event is a QNNotifEvent value.
  virtual void onEvent(QNEventSource source, unsigned int event) = 0;
};
