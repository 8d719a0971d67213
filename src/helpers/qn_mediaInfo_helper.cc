#include "helpers/qn_mediaInfo_helper.h"

#include <utility>

#include "common/json_parser.h"
#include "common/qn_json_type_string.h"
#include "common/qn_log_text.h"
#include "common/qn_logger.h"
#include "common/qn_process_helper_socket.h"
#include "common/qn_request_data.h"

QNMediaInfoHelper::QNMediaInfoHelper(std::string libraryName) : library_(std::move(libraryName)) {}

bool QNMediaInfoHelper::InitHelper() {
  QNLockGuard<QNMutex> lock(mutex_);
  library_.Load();
  library_.Option("Internet", "No");
  // The 8-bit interface converts names and texts by the C library's locale;
  // in the default "C" locale every file with a non-ASCII name would fail to
  // open and non-ASCII tags would come back as "?".
  library_.Option("setlocale_LC_CTYPE", "C.UTF-8");
  // By default the library treats a file whose name ends in a number as
  // one piece of a numbered sequence (p1.jpg, p2.jpg, ...) and probes the
  // following names on every open: in a photo folder that is dozens of
  // file-system calls for files nobody asked about. A request is about the
  // one file it names.
  library_.Option("File_TestContinuousFileNames", "0");
  // Every value the library fills is also written out as display texts
  // ("Duration/String", "FileSize/String3", ...), each one looked up by name
  // in its tables: half of the time of a file. The reply holds only the
  // plain values, which do not depend on it.
  library_.Option("ReadByHuman", "0");
  QN_LOG_INFO(library_.Option("Info_Version", kQNInfoVersion));
  return true;
}

std::string QNMediaInfoHelper::MediaInfoFor(const std::string& path) {
  QNRequestData reply;
  {
    QNLockGuard<QNMutex> lock(mutex_);
    if (!path.empty() && library_.Open(path) == 1) {
      for (const char* field : kQNMediaInfoFields) {
        reply.AddField(field, std::make_shared<QNJsonTypeString>(library_.GetGeneral(field)));
      }
      library_.Close();
    }
  }
  return reply.ToJsonString();
}

bool QNMediaInfoHelper::ProcessCommand(const std::shared_ptr<unsigned char>& data, unsigned int length,
                                       std::shared_ptr<QNProcessHelperSocket> connection) {
  auto reply = [&connection](const std::string& text) {
    if (connection && connection->IsValid()) {
      (void)connection->Send(reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned>(text.size()));
    }
  };
  auto refuse = [&] {
    QN_LOG_ERROR("(QNHandleGetResources) invalid JSON input.");
    reply(MediaInfoFor(std::string()));
    return false;
  };
  JSON::JSONParser parser;
  const char* text = data ? reinterpret_cast<const char*>(data.get()) : "";
  if (parser.parse(text, data ? length : 0) != JSON::JSONParser::kParseOk) return refuse();
  QN_LOG_DEBUG("ProcessCommand JSON: " << QNLogText(parser.buildJSONRepresentation()));

  std::string path;
  if (auto node = parser.node("filePath"); node && node->type == JSON::JSONNodeTypeString) path = node->stringValue;
  // The library opens the path up to a NUL, not the file the daemon named.
  if (path.find('\0') != std::string::npos) return refuse();
  const std::string result = MediaInfoFor(path);
  QN_LOG_DEBUG("ProcessCommandResult JSON: " << result);
  reply(result);
  return true;
}
