// quarnel_mediainfo: the media-metadata helper program of the daemon.

#include <memory>
#include <string>

#include "common/qn_process_helper_socket.h"
#include "helpers/qn_helper_process_main.h"
#include "helpers/qn_mediaInfo_helper.h"

std::string GetLogFileName() { return "mediainfo.log"; }

std::string GetProcessSocketName() {
  // The path is built from a shared name constant, not spelled out here, so a changed socket name
  // belongs in QNProcessHelperSocket.
  return QNProcessHelperSocket::HelperSocketPath(QNProcessHelperSocket::kQNMediaInfoSocketName);
}

std::string GetProcessName() { return "Mediainfo"; }

// Each call makes a new helper, so a caller that wants one object shared between connections must
// call this once and keep the pointer.
std::shared_ptr<QNAbstractHelper> GetProcessHelper() { return std::make_shared<QNMediaInfoHelper>(); }

int main(int argc, char** argv) {
  // Designated initializers must follow the order in which the struct declares its fields.
  return QNHelperProcessMain(argc, argv,
                             {.GetLogFileName = GetLogFileName,
                              .GetProcessSocketName = GetProcessSocketName,
                              .GetProcessName = GetProcessName,
                              .GetProcessHelper = GetProcessHelper,
                              .takesLock = false,
                              .logLineFormat = {.thread_id_as_pointer = true, .time_without_date = true}});
}
