#pragma once
// What the scanner tells the daemon while it walks the root folders, and the
// one thing it asks: whether the daemon is stopping. QNDaemon implements it
// (its own members of these names and signatures) and is registered under
// "kQNGlobalDaemon", where the scanner finds it. Called from whichever thread
// walks (run loop, control port, folder watcher), so every member must be
// safe to call from any thread.

#include <string>

enum class QNDaemonStage : int;

class QNScanProgress {
 public:
  QNScanProgress() = default;
  QNScanProgress(const QNScanProgress&) = delete;
  QNScanProgress& operator=(const QNScanProgress&) = delete;
  virtual ~QNScanProgress() = default;

  virtual void set_stage(QNDaemonStage stage) = 0;
  virtual void set_stage_info(const std::string& text) = 0;
  virtual void set_total_files_count(unsigned count) = 0;
  virtual void set_scanned_files_count(unsigned count) = 0;
  // True once the daemon is stopping: a long walk ends at its next check.
  virtual bool should_stop() const = 0;
};
