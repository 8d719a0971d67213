#pragma once
// The entry shared by quarnel_gd and quarnel_mediainfo: command line, log
// file, quarnel_gd's single-instance lock, stop signals, the socket server
// around the program's helper object, and the exit status. Each program's
// main passes its hooks (QNHelperProgram) to QNHelperProcessMain.
//
// Everything here runs on the main thread, except sig_handler, which runs on
// the signal watcher's thread.

#include <memory>
#include <string>

#include "common/qn_log_buffer.h"
#include "common/qn_logger.h"

class QNAbstractHelper;

// The helper programs' command line.
struct QNArguments {
  // The program's log file name (GetLogFileName); "-o" puts it in a folder.
  std::string logFileName;
  // Default: the log file name alone, in the current directory.
  std::string logFilePath;
  int logLevel = kQNLogDebug;
};

// What differs between the two programs.
struct QNHelperProgram {
  std::string (*GetLogFileName)() = nullptr;
  std::string (*GetProcessSocketName)() = nullptr;
  std::string (*GetProcessName)() = nullptr;
  // A new helper object at each call; main calls it once.
  std::shared_ptr<QNAbstractHelper> (*GetProcessHelper)() = nullptr;
  // quarnel_gd keeps a single-instance lock under its process name.
  bool takesLock = false;
  QNLogLineFormat logLineFormat;
};

// Exit statuses.
constexpr int kQNHelperExitOk = 0;
constexpr int kQNHelperExitLockProblem = 1;
constexpr int kQNHelperExitAlreadyRunning = 2;

// Reads "-l"/"--loglevel" (atoi, no range check) and "-o"/"--logfile"
// (folder + "/" + log file name). Unknown options are reported on standard
// error by getopt and otherwise ignored. 0 for a null vector or record, else 1.
int parse_arguments(int argc, char** argv, QNArguments* arguments);

// Sets the log level and makes the log stream: a file sink on the log file
// path (rotated at 10 MiB) on the given buffer.
void InitLogger(const QNArguments& arguments, const std::shared_ptr<QNLogBuffer>& buffer);

// Records a stop request for SIGINT, SIGQUIT and SIGTERM (the first one
// counts) and shuts the listening socket down; ignores any other signal.
void sig_handler(int signalNumber);

// The whole program; returns the exit status.
int QNHelperProcessMain(int argc, char** argv, const QNHelperProgram& program);
