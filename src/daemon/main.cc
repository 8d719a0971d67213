// The entry of the daemon: command line, log sinks, single-instance lock,
// helper programs, the daemon object; then the main thread waits for SIGINT
// or SIGTERM and runs the shutdown once.
//
// Signals are blocked before the first thread starts, so every thread
// inherits the mask and only the main thread's sigwait takes them: the
// shutdown runs as ordinary code, never inside a signal handler.

#include <getopt.h>
#include <malloc.h>
#include <pthread.h>
#include <syslog.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "common/qn_constants.h"
#include "common/qn_lock.h"
#include "common/qn_log2_console.h"
#include "common/qn_log2_file.h"
#include "common/qn_log2_kvlogger.h"
#include "common/qn_log2_syslog.h"
#include "common/qn_logger.h"
#include "common/qn_preference_file_parser.h"
#include "common/qn_preference_keys.h"
#include "common/qn_process_helper_socket.h"
#include "common/qn_service_registry.h"
#include "common/qn_utils.h"
#include "common/qn_version.h"
#include "daemon/qn_daemon.h"
#include "daemon/qn_helper_processes_manager.h"
#include "daemon/qn_init_helpers.h"
#include "daemon/qn_preferences.h"
#include "helpers/qn_helper_environment.h"

namespace {

constexpr long kLogFileMaxSize = 10485760;
constexpr const char* kLockName = "quarnel";

struct QNArguments {
  bool help = false;
  bool version = false;
  std::string log_file_path;
  std::string config_file_path;
  std::string shared_log_file_path;
  int log_level = 3;
  bool console_log = false;
  bool system_log = false;
  bool detach = false;
  bool kv_log = false;
};

bool parse_arguments(int argc, char** argv, QNArguments* arguments) {
  static const option kOptions[] = {{"daemon", no_argument, nullptr, 'd'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {"version", no_argument, nullptr, 'v'},
                                    {"consolelog", no_argument, nullptr, 'c'},
                                    {"syslog", no_argument, nullptr, 's'},
                                    {"kvlog", no_argument, nullptr, 'z'},
                                    {"sharedlog", required_argument, nullptr, 'x'},
                                    {"loglevel", required_argument, nullptr, 'l'},
                                    {"logfile", required_argument, nullptr, 'o'},
                                    {"config", required_argument, nullptr, 'f'},
                                    {nullptr, 0, nullptr, 0}};
  int option;
  while ((option = getopt_long(argc, argv, "dhvcszx:l:o:f:", kOptions, nullptr)) != -1) {
    switch (option) {
      case 'h':
        arguments->help = true;
        return true;
      case 'v':
        arguments->version = true;
        return true;
      case 'd':
        arguments->detach = true;
        break;
      case 'c':
        arguments->console_log = true;
        break;
      case 's':
        arguments->system_log = true;
        break;
      case 'z':
        arguments->kv_log = true;
        break;
      case 'x':
        arguments->shared_log_file_path = expand_path(optarg);
        break;
      case 'l':
        arguments->log_level = std::atoi(optarg);
        break;
      case 'o':
        arguments->log_file_path = expand_path(optarg);
        break;
      case 'f':
        arguments->config_file_path = expand_path(optarg);
        break;
      default:
        break;  // getopt_long has reported it; the option is ignored
    }
  }
  if (arguments->shared_log_file_path.empty()) {
    arguments->shared_log_file_path = expand_path(kShareLogFile);
  }
  return true;
}

void display_help() {
  std::cout << "Quarnel Tolvane\n\nArguments: \n"
            << "\t-h, --help \n\t\t Display this help text and exit.\n\n"
            << "\t-v, --version \n\t\t Display version and exit.\n\n"
            << "\t-c, --consolelog \n\t\t Send log entries to console (default disabled).\n\n"
            << "\t-s, --syslog \n\t\t Send log entries to system log (default disabled).\n\n"
            << "\t-d, --daemon \n\t\t Detach and become a daemon (default disabled).\n\n"
            << "\t-z, --kvlog \n\t\t Send log entries to Kvlogger (default disabled).\n\n"
            << "\t-l val, --loglevel=val \n\t\t Set log level to 'val'.\n\n"
            << "\t-o file, --logfile=file \n\t\t Send log entries to 'file' also.\n\n"
            << "\t-f file, --config=file \n\t\t Read config from 'file' instead of default location\n"
            << "\t-x file, --sharedlog=file \n\t\t Set the shared file log to 'file'\n"
            << "\n";
}

void display_version() { std::cout << "Quarnel Tolvane " << kQNVersion << "\n"; }

sigset_t ShutdownSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

void SetUpLogStreams(const QNArguments& arguments) {
  auto stream = QNMakeLogStream(128);
  if (arguments.console_log) {
    stream->buffer().AddLogger(std::make_shared<QNLog2Console>());
  }
  if (!arguments.log_file_path.empty()) {
    std::cout << "Logging to file " << arguments.log_file_path << "\n";
    stream->buffer().AddLogger(std::make_shared<QNLog2FILE>(arguments.log_file_path, kLogFileMaxSize));
  }
  if (arguments.system_log) {
    stream->buffer().AddLogger(std::make_shared<QNLog2Syslog>(LOG_NOTICE));
  }
  if (arguments.kv_log) {
    stream->buffer().AddLogger(std::make_shared<QNLog2Kvlogger>());
  }
  qnloggeros = stream;

  auto shared = QNMakeLogStream(128);
  shared->buffer().AddLogger(std::make_shared<QNLog2FILE>(arguments.shared_log_file_path, kLogFileMaxSize));
  qnsharelogger = shared;
}

void WriteBanner(const QNArguments& a) {
  QN_LOG_INFO("Command line arguments: \n");
  QN_LOG_INFO("======================================\n");
  QN_LOG_INFO("display help: " << a.help << "\n");
  QN_LOG_INFO("display version: " << a.version << "\n");
  QN_LOG_INFO("config file: " << a.config_file_path << "\n");
  QN_LOG_INFO("log file: " << a.log_file_path << "\n");
  QN_LOG_INFO("log level: " << a.log_level << "\n");
  QN_LOG_INFO("shared log file: " << a.shared_log_file_path << "\n");
  QN_LOG_INFO("use console log: " << a.console_log << "\n");
  QN_LOG_INFO("use syslog" << a.system_log << "\n");
  QN_LOG_INFO("go daemon" << a.detach << "\n");
  QN_LOG_INFO("use kv-logger" << a.kv_log << "\n");
  QN_LOG_INFO("======================================\n\n");
  QN_LOG_INFO("\n\n\n\n"
              << "Quarnel Starting");
}

// The lock is taken before the settings are loaded, so its folder is read
// from the configuration file on its own; both folders reach the helper
// programs through the environment (quarnel_gd keeps its own lock beside the
// daemon's), which is set here, before any thread runs. A socket folder
// already in the environment wins.
void ApplyEarlySettings(const std::string& configPath) {
  std::error_code ec;
  const bool given = !configPath.empty() && std::filesystem::is_regular_file(configPath, ec);
  const std::string path =
      given ? configPath
            : QNPreferences::kQNDefaultGlobalPrefsFolderPath + QNPreferences::kQNDefaultGlobalPrefsFilename;
  QNPreferenceFileParser parser;
  (void)parser.ParsePreferencesFile(path, false);
  // Expanded as the settings expand every path.
  qn_set_lock_folder(expand_path(parser.value(QNPreferenceKeys::kLockFolder, qn_lock_folder())));
  setenv(QNHelperEnvironment::kQNLockFolderVariable, qn_lock_folder().c_str(), 1);
  const std::string socketFolder = expand_path(parser.value(QNPreferenceKeys::kHelperSocketFolder));
  if (!socketFolder.empty()) {
    setenv(QNProcessHelperSocket::kQNHelperSocketFolderVariable, socketFolder.c_str(), 0);
  }
}

// Without a bound glibc gives each thread that allocates an arena of its
// own, up to eight per core, each reserving 64 MiB of address space on a
// 64-bit system: a few dozen connection threads then exhaust an address-space
// limit that the work itself never nears. A few arenas serve the threads of
// this daemon; MALLOC_ARENA_MAX in the environment still decides. Before the
// first thread.
void BoundMallocArenas() {
  constexpr int kArenas = 4;
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) {
    mallopt(M_ARENA_MAX, kArenas);
  }
}

// The shutdown of SIGINT/SIGTERM, run once on the main thread.
[[noreturn]] void Shutdown() {
  QN_LOG_INFO("Quarnel going down! Caught a SIG!");
  if (auto daemon = QNServiceRegistry::RetriveService<QNDaemon>(kQNDaemonServiceName)) {
    daemon->StopAll();
    QNServiceRegistry::RemoveService(kQNDaemonServiceName);
  }
  if (auto helpers = QNServiceRegistry::RetriveService<QNHelperProcessesManager>(kQNHelperProcessesManager)) {
    helpers->ClearProcesses();
    QNServiceRegistry::RemoveService(kQNHelperProcessesManager);
  }
  QN_LOG_DEBUG("sig_handler: Unlocking lock file");
  if (qn_unlock(kLockName) != 0) {
    QN_LOG_ERROR("Quarnel lock unlock problem! Check lock!");
  }
  QNFlushLogs();
  std::fflush(nullptr);
  // Other threads (monitors, client connections) may still run: skip the
  // static destructors they could be using.
  _exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  BoundMallocArenas();
  qn_log_level = 3;
  QNArguments arguments;
  (void)parse_arguments(argc, argv, &arguments);
  if (arguments.help) {
    display_help();
    return 0;
  }
  if (arguments.version) {
    display_version();
    return 0;
  }
  qn_log_level = arguments.log_level;

  if (arguments.detach && daemon(1, 1) != 0) {
    std::cout << "Failed to go daemon!" << std::endl;
    return 1;
  }

  // Before the first thread: every thread inherits this mask.
  sigset_t blocked = ShutdownSignals();
  sigaddset(&blocked, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

  SetUpLogStreams(arguments);
  WriteBanner(arguments);

  ApplyEarlySettings(arguments.config_file_path);
  if (qn_check_lock(kLockName) == 1) {
    QN_LOG_ERROR("Quarnel already running!");
    QNFlushLogs();
    return 1;
  }
  if (qn_lock(kLockName) != 0) {
    QN_LOG_ERROR("Quarnel lock problem! Bailing out!");
    QNFlushLogs();
    return 1;
  }

  initHelpers(arguments.log_level, arguments.log_file_path);

  auto daemon = std::make_shared<QNDaemon>();
  QNServiceRegistry::RegisterService(kQNDaemonServiceName, daemon);
  (void)daemon->Initialize(arguments.config_file_path);
  daemon->Run();
  daemon.reset();

  const sigset_t shutdown = ShutdownSignals();
  int signal = 0;
  while (sigwait(&shutdown, &signal) != 0 || (signal != SIGINT && signal != SIGTERM)) {
  }
  Shutdown();
}
