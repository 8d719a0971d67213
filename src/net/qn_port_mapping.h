#pragma once
// QNPortMapping: one port mapping that the server wants on the home router.
// The same object sits in the port mapper's desired set, is mapped and
// unmapped by the UPnP code and is read by the connection manager, so it is
// held by shared pointers.
//
// Threads: the internal port, the desired external port and the protocol
// never change; the status and the external port change together under the
// mapping's own mutex, so any thread may read them while a refresh runs on
// another.

#include <string>

#include "common/qn_mutex.h"

// Protocol bits of a mapping; every test of a mapping's protocol is a bit test.
enum QNPortMappingTransportProtocol : int {
  kQNPortMappingUDP = 1,
  kQNPortMappingTCP = 2,
  kQNPortMappingBoth = 3,
};

enum QNPortMappingStatus : int {
  kQNPortMappingUnmapped = 0,
  kQNPortMappingTrying = 1,  // only while the UPnP code works on it
  kQNPortMappingMapped = 2,
};

class QNPortMapping {
 public:
  QNPortMapping(int internalPort, int desiredExternalPort, QNPortMappingTransportProtocol protocol);
  QNPortMapping(const QNPortMapping&) = delete;
  QNPortMapping& operator=(const QNPortMapping&) = delete;

  // Unmapped also clears the external port; the status it already has changes nothing.
  void setMappingStatus(QNPortMappingStatus status) EXCLUDES(mutex_);
  void setExternalPort(int port) EXCLUDES(mutex_);

  int internalPort() const { return internal_port_; }
  int desiredExternalPort() const { return desired_external_port_; }
  QNPortMappingTransportProtocol transportProtocol() const { return protocol_; }
  int externalPort() const EXCLUDES(mutex_);
  QNPortMappingStatus mappingStatus() const EXCLUDES(mutex_);

  // For log lines only.
  std::string toString() const EXCLUDES(mutex_);

 private:
  const int internal_port_;
  const int desired_external_port_;
  const QNPortMappingTransportProtocol protocol_;

  mutable QNMutex mutex_;
  int external_port_ GUARDED_BY(mutex_) = 0;
  QNPortMappingStatus status_ GUARDED_BY(mutex_) = kQNPortMappingUnmapped;
};
