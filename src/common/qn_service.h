#pragma once
// Base of every long-lived service of the daemon. Services are shared through
// the registry and are neither copied nor moved; Initialize, Start and Stop
// are each service's own operations.

class QNService {
 public:
  QNService() = default;
  QNService(const QNService&) = delete;
  QNService& operator=(const QNService&) = delete;
  virtual ~QNService() = default;
};
