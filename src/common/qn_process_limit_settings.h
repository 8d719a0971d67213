#pragma once
// What the CPU limiter of the helper programs reads from the settings. The
// settings service implements it, so the limiter in the common library needs
// no part of the daemon.

class QNProcessLimitSettings {
 public:
  virtual ~QNProcessLimitSettings() = default;

  // Percent; 0 and 100 mean no limit.
  virtual int thumbnail_proc_max_cpu() const = 0;
  virtual int metadata_proc_max_cpu() const = 0;
};
