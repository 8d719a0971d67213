// quarnel_gd: the thumbnail helper program of the daemon.

#include <memory>
#include <string>

#include "common/qn_process_helper_socket.h"
#include "helpers/qn_gd_helper.h"
#include "helpers/qn_helper_process_main.h"

std::string GetLogFileName() { return "gd.log"; }

std::string GetProcessSocketName() {
  return QNProcessHelperSocket::HelperSocketPath(QNProcessHelperSocket::kQNGDSocketName);
}

// QNHelperProcessMain also passes this text to qn_check_lock, qn_lock and qn_unlock, so a
// different name here means a different single-instance lock.
std::string GetProcessName() { return "quarnel_gd"; }

std::shared_ptr<QNAbstractHelper> GetProcessHelper() { return std::make_shared<QNGDHelper>(); }

int main(int argc, char** argv) {
  // With takesLock set, a failed lock check ends the program with status 2 before GetProcessHelper
  // is called, so a second instance makes no helper object.
  return QNHelperProcessMain(argc, argv,
                             {.GetLogFileName = GetLogFileName,
                              .GetProcessSocketName = GetProcessSocketName,
                              .GetProcessName = GetProcessName,
                              .GetProcessHelper = GetProcessHelper,
                              .takesLock = true,
                              .logLineFormat = {.thread_id_as_pointer = true, .time_without_date = false}});
}
