#include "helpers/qn_helper_process_main.h"

#include <getopt.h>

#include <csignal>
#include <cstdlib>

#include "common/qn_lock.h"
#include "common/qn_log2_file.h"
#include "common/qn_request_data_serializer.h"
#include "common/qn_service_registry.h"
#include "helpers/qn_abstract_helper.h"
#include "helpers/qn_helper_environment.h"
#include "helpers/qn_helper_signal_watcher.h"
#include "helpers/qn_process_socket_server.h"
#include "helpers/qn_socket_path_probe.h"

namespace {

constexpr long kLogRotationSize = 10485760;
constexpr unsigned kLogBufferSize = 128;

// The server that sig_handler stops; set by main before the signal watcher
// starts and cleared after it ended.
std::weak_ptr<QNProcessHelperSocketServerService> running_server;

}  // namespace

int parse_arguments(int argc, char** argv, QNArguments* arguments) {
  if (argv == nullptr || arguments == nullptr) return 0;
  static const option kOptions[] = {
      {"loglevel", required_argument, nullptr, 'l'},
      {"logfile", required_argument, nullptr, 'o'},
      {nullptr, 0, nullptr, 0},
  };
  optind = 0;  // full re-initialisation, so the parser can run again
  int option;
  while ((option = getopt_long(argc, argv, "l:o:", kOptions, nullptr)) != -1) {
    switch (option) {
      case 'l':
        arguments->logLevel = std::atoi(optarg);
        break;
      case 'o':
        arguments->logFilePath = std::string(optarg) + "/" + arguments->logFileName;
        break;
      default:
        break;  // getopt has reported it
    }
  }
  return 1;
}

void InitLogger(const QNArguments& arguments, const std::shared_ptr<QNLogBuffer>& buffer) {
  qn_log_level = arguments.logLevel;
  if (!arguments.logFilePath.empty()) {
    buffer->AddLogger(std::make_shared<QNLog2FILE>(arguments.logFilePath, kLogRotationSize));
  }
  qnloggeros = std::make_shared<QNLogStream>(buffer);
}

void sig_handler(int signalNumber) {
  if (signalNumber != SIGINT && signalNumber != SIGQUIT && signalNumber != SIGTERM) return;
  if (auto server = running_server.lock()) server->RequestStop(signalNumber);
}

namespace {

// Steps 6 to 8: serve until a stop is requested, then stop.
void Serve(const QNHelperProgram& program, const std::string& processName, const char* programPath) {
  auto server =
      std::make_shared<QNProcessHelperSocketServerService>(program.GetProcessSocketName(), program.GetProcessHelper());
  running_server = server;
  QNHelperSignalWatcher watcher;
  if (!watcher.Start(sig_handler)) return;

  if (server->InitHelper()) {
    QNServiceRegistry::RegisterService(QNProcessHelperSocketServerService::kName, server);
    server->StartServer();
  } else {
    QN_LOG_ERROR("Failed to init helper: " << programPath);
  }

  if (const int signalNumber = server->stop_signal(); signalNumber != 0) {
    QN_LOG_INFO(processName << " helper process stopping(" << signalNumber << ")...");
    server->StopServer();
    QN_LOG_INFO(processName << " helper process stoped");
  }
  watcher.Stop();
  running_server.reset();
  // Release the helper here rather than at exit, when libraries it loaded
  // may already have been torn down.
  QNServiceRegistry::RemoveService(QNProcessHelperSocketServerService::kName);
}

}  // namespace

int QNHelperProcessMain(int argc, char** argv, const QNHelperProgram& program) {
  if (!QNHelperSignalWatcher::BlockSignals()) return kQNHelperExitOk;

  QNArguments arguments;
  arguments.logFileName = program.GetLogFileName();
  arguments.logFilePath = arguments.logFileName;
  parse_arguments(argc, argv, &arguments);

  qn_log_line_format = program.logLineFormat;
  // The helpers pass the texts they are given on unchanged; the daemon
  // repairs what it receives.
  QNRequestDataSerializer::SetUtf8Repair(false);
  InitLogger(arguments, std::make_shared<QNLogBuffer>(kLogBufferSize));

  const std::string processName = program.GetProcessName();
  QN_LOG_DEBUG(processName << " process init server");

  if (program.takesLock) {
    qn_set_lock_folder(QNHelperEnvironment::LockFolder());
    qn_set_lock_helper_messages(true);
    if (qn_check_lock(processName.c_str()) != 0) {
      QN_LOG_ERROR("Process " << processName << " already running!");
      return kQNHelperExitAlreadyRunning;
    }
  }
  // An instance under another lock folder (or without one) may serve the
  // path: starting would unlink its socket and take its connections.
  if (const std::string socketPath = program.GetProcessSocketName(); QNSocketPathProbe::IsServed(socketPath)) {
    QN_LOG_ERROR("Socket " << socketPath << " is served by another process!");
    return kQNHelperExitAlreadyRunning;
  }
  if (program.takesLock) {
    if (qn_lock(processName.c_str()) != 0) {
      QN_LOG_ERROR("Process " << processName << " lock problem! Bailing out!");
      return kQNHelperExitLockProblem;
    }
  }

  Serve(program, processName, argc > 0 && argv != nullptr && argv[0] != nullptr ? argv[0] : "");

  if (program.takesLock && qn_unlock(processName.c_str()) != 0) {
    QN_LOG_ERROR("Quarnel lock unlock problem! Check lock!");
    return kQNHelperExitLockProblem;
  }
  return kQNHelperExitOk;
}
