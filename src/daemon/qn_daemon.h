#pragma once
// The spine of the daemon: makes the long-lived services once (settings,
// cloud account, connection manager, control port), then runs the run-loop
// thread, which logs on, creates and starts the library services in a fixed
// order and starts the connection manager last. Stop tears the run-loop
// services down in a fixed order and leaves the daemon ready for the next Run.
//
// It also keeps the status, stage, stage text, busy count and file counters
// that the control port reports; those may be read and written from any
// thread. Run and Stop are called by the start-up sequence, the control port
// and the shutdown sequence, never concurrently.
//
// The status follows the connection manager's registration, not only at the
// first start: once the run loop has started the manager, every start of it
// that registers (a monitor's restart included) makes the daemon online with
// stage text "Online", and every one that fails offline with "Offline", as
// the first start does; a start under way after a failed one reports
// starting, with the manager's own stage text. Status changes of Run, Stop
// and the status report are serialised, so a report never turns a stopping
// daemon back online.
//
// Stop and the run loop hand over through three flags under one mutex and a
// condition variable: Stop asks, the run loop confirms it stopped setting up,
// Stop stops the library services and says so, the run loop then stops the
// connection manager and ends.

#include <atomic>
#include <memory>
#include <string>

#include "common/qn_mutex.h"
#include "common/qn_service.h"
#include "common/qn_thread.h"
#include "library/qn_scan_progress.h"

class QNPreferences;
class QNAccountManager;
class QNConnectionManager;
class QNServiceControl;

enum class QNDaemonStatus : int { OFFLINE = 0, STARTING = 1, ONLINE = 2, STOPPING = 3 };
enum class QNDaemonStage : int { ERROR = 0, INIT = 1, SCANNING = 2, POSTSCAN = 3, IDLE = 4 };

class QNDaemon : public QNService, public QNScanProgress {
 public:
  QNDaemon();
  ~QNDaemon() override;

  bool Initialize(const std::string& configurationPath);
  void Run();
  void Stop();
  void StopAll();

  // Status and progress.
  QNDaemonStatus status() EXCLUDES(status_mutex_);
  void updateStatus() EXCLUDES(status_mutex_);
  QNDaemonStage stage() const { return stage_.load(); }
  void set_stage(QNDaemonStage stage) override { stage_ = stage; }
  std::string stage_info() const EXCLUDES(stage_text_mutex_);
  void set_stage_info(const std::string& text) override EXCLUDES(stage_text_mutex_);
  static std::string stage_to_string(QNDaemonStage stage);
  void setBusy() { ++busy_; }
  void setFinished();
  void clearBusy() { busy_ = 0; }
  bool isReady() const { return busy_.load() == 0; }
  unsigned total_files_count() const { return total_files_.load(); }
  unsigned scanned_files_count() const { return scanned_files_.load(); }
  void set_total_files_count(unsigned count) override { total_files_ = count; }
  void set_scanned_files_count(unsigned count) override;
  // True once a stop was asked for; long set-up work (the initial scan)
  // checks it so that a stop does not wait for the whole of it.
  bool should_stop() const override { return should_stop_.load(); }
  void PrintStatus();

  std::shared_ptr<QNServiceControl> service_control() const { return service_control_; }

 private:
  void RunLoop();
  bool LogOn();
  bool SetUpLibraryServices();
  bool StartServices();
  void EndRunLoop(bool failed, const std::string& stageText) EXCLUDES(mutex_);
  void WaitForStopRequest() EXCLUDES(mutex_);
  void WaitForServicesStopped() EXCLUDES(mutex_);
  void StopRunLoopServices();
  static void RemoveRunLoopServices();
  bool InitializeSSL();

  // Run-loop service set-up (qn_daemon_services.cc).
  bool InitializeDatabaseService();
  bool InitializeNotificationService();
  bool InitializeMetadataService();
  bool InitializeScanningService();
  bool InitializePathConverterService();
  bool InitializeThumbnailService();
  void ConvertUsersFolderToLowercase();

  bool initialized_ = false;
  std::atomic<bool> should_stop_{false};
  QNMutex mutex_;
  QNCondVar condition_;
  bool run_loop_finished_ GUARDED_BY(mutex_) = true;
  bool services_stopped_ GUARDED_BY(mutex_) = false;
  QNThread run_loop_thread_;

  std::shared_ptr<QNPreferences> preferences_;
  std::shared_ptr<QNAccountManager> account_;
  std::shared_ptr<QNConnectionManager> connection_manager_;
  std::shared_ptr<QNServiceControl> service_control_;

  std::atomic<QNDaemonStatus> status_{QNDaemonStatus::OFFLINE};
  std::atomic<QNDaemonStage> stage_{QNDaemonStage::ERROR};
  mutable QNMutex stage_text_mutex_;
  std::string stage_text_ GUARDED_BY(stage_text_mutex_);
  // Taken around every change of the status (and the stage and stage text
  // that go with it).
  QNMutex status_mutex_ ACQUIRED_BEFORE(stage_text_mutex_);
  // From the run loop's start of the connection manager until the next Stop:
  // the manager's registrations decide the status.
  bool connection_started_ GUARDED_BY(status_mutex_) = false;
  std::atomic<unsigned> scanned_files_{0};
  std::atomic<unsigned> total_files_{0};
  std::atomic<int> busy_{0};
};
