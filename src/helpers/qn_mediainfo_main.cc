// quarnel_mediainfo: the media-metadata helper program of the daemon.

#include <memory>
#include <string>

#include "common/qn_process_helper_socket.h"
#include "helpers/qn_helper_process_main.h"
#include "helpers/qn_mediaInfo_helper.h"

std::string GetLogFileName() { return "mediainfo.log"; }

std::string GetProcessSocketName() {
  return QNProcessHelperSocket::HelperSocketPath(QNProcessHelperSocket::kQNMediaInfoSocketName);
}

std::string GetProcessName() { return "Mediainfo"; }

std::shared_ptr<QNAbstractHelper> GetProcessHelper() { return std::make_shared<QNMediaInfoHelper>(); }

int main(int argc, char** argv) {
  QNHelperProgram program;
  program.GetLogFileName = GetLogFileName;
  program.GetProcessSocketName = GetProcessSocketName;
  program.GetProcessName = GetProcessName;
  program.GetProcessHelper = GetProcessHelper;
  program.logLineFormat.thread_id_as_pointer = true;
  program.logLineFormat.time_without_date = true;
  return QNHelperProcessMain(argc, argv, program);
}
