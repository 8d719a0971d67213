/*
 * Keeps the changing state of one port mapping, its status and external port, behind the mapping's
 * mutex, and renders the whole mapping as text. Each getter locks for itself, so two getter calls
 * are two separate looks; toString reads both values under one lock.
 */
#include "net/qn_port_mapping.h"

namespace {

const char* StatusWord(QNPortMappingStatus status) {
  switch (status) {
    case kQNPortMappingUnmapped:
      return "unmapped";
    case kQNPortMappingMapped:
      return "mapped";
    default:
      return "trying";
  }
}

const char* ProtocolWord(QNPortMappingTransportProtocol protocol) {
  switch (protocol) {
    case kQNPortMappingTCP:
      return "TCP";
    case kQNPortMappingUDP:
      return "UDP";
    // The cases compare whole values, not bits, so 3 (both bits set) matches neither and ends
    // here.
    default:
      return "Both";
  }
}

}  // namespace

QNPortMapping::QNPortMapping(int internalPort, int desiredExternalPort, QNPortMappingTransportProtocol protocol)
    : internal_port_(internalPort), desired_external_port_(desiredExternalPort), protocol_(protocol) {}

void QNPortMapping::setMappingStatus(QNPortMappingStatus status) {
  QNMutexLock lock(mutex_);
  // Returns before the external port is touched: going from mapped to unmapped resets it to 0,
  // while a port set on an already unmapped object survives another unmapped.
  if (status_ == status) return;
  status_ = status;
  if (status == kQNPortMappingUnmapped) external_port_ = 0;
}

void QNPortMapping::setExternalPort(int port) {
  QNMutexLock lock(mutex_);
  external_port_ = port;
}

int QNPortMapping::externalPort() const {
  QNMutexLock lock(mutex_);
  return external_port_;
}

QNPortMappingStatus QNPortMapping::mappingStatus() const {
  QNMutexLock lock(mutex_);
  return status_;
}

std::string QNPortMapping::toString() const {
  QNMutexLock lock(mutex_);
  return "[PortMapping - internal port: " + std::to_string(internal_port_) +
         " desired external port: " + std::to_string(desired_external_port_) +
         " external port: " + std::to_string(external_port_) + " mapping status: " + StatusWord(status_) +
         " transport protocol: " + ProtocolWord(protocol_) + "]";
}
