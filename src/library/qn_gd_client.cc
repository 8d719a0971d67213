/*
 * Turns a thumbnail request into JSON text, sends it through the base class's exchange and decides
 * from the length of the reply whether an image came back. The overrides tell the base which
 * helper program to run and which socket to reach it on.
 */
#include "library/qn_gd_client.h"

#include <utility>

#include "common/qn_constants.h"
#include "common/qn_json_type_bool.h"
#include "common/qn_json_type_int.h"
#include "common/qn_json_type_string.h"
#include "common/qn_request_data.h"

QNGDClient::QNGDClient(int logLevel, std::filesystem::path logFolder, std::filesystem::path helperFolder, Timing timing)
    : QNAbstractHelperProcess(logLevel, std::move(logFolder), std::move(helperFolder), timing) {}

const char* QNGDClient::getProcessPath() const { return kQNGDHelper.c_str(); }

std::string QNGDClient::ProcessName() const { return kQNGDHelper; }

std::shared_ptr<QNProcessHelperSocket> QNGDClient::CreateSocket() {
  // Both limits come from the timing given at construction, so shortened timings reach the socket
  // as well.
  return std::make_shared<QNProcessHelperSocket>(
      QNProcessHelperSocket::HelperSocketPath(QNProcessHelperSocket::kQNGDSocketName), timing().connectTimeout,
      timing().receiveTimeout);
}

std::string QNGDClient::RequestText(const Request& request) {
  QNRequestData body;
  body.AddField("_path", std::make_shared<QNJsonTypeString>(request.path));
  body.AddField("_width", std::make_shared<QNJsonTypeInt>(static_cast<long long>(request.width)));
  body.AddField("_height", std::make_shared<QNJsonTypeInt>(static_cast<long long>(request.height)));
  body.AddField("_full_screen", std::make_shared<QNJsonTypeBool>(request.fullScreen));
  // The unsigned id goes out as a signed 64-bit number: ids above the signed maximum turn
  // negative, the largest one becoming -1.
  body.AddField("_resource_id", std::make_shared<QNJsonTypeInt>(static_cast<long long>(request.resourceId)));
  body.AddField("_thumbnail_folder", std::make_shared<QNJsonTypeString>(request.thumbnailFolder));
  body.AddField("_default_thumbnail_folder", std::make_shared<QNJsonTypeString>(request.defaultThumbnailFolder));
  body.AddField("_cache_only", std::make_shared<QNJsonTypeBool>(request.cacheOnly));
  return body.ToJsonString();
}

bool QNGDClient::ExecuteCommand(const Request& request, std::shared_ptr<unsigned char>& image, unsigned& imageSize) {
  QNRecursiveLock lock(exchangeMutex_);
  const std::string text = RequestText(request);
  // Received into a local pointer, so the caller's image stays untouched when the exchange fails
  // or yields no thumbnail.
  std::shared_ptr<unsigned char> reply;
  const int result = ExecuteCommandInternal(reinterpret_cast<const unsigned char*>(text.data()),
                                            static_cast<unsigned>(text.size()), reply);
  // The result is the reply length, negative on failure. A length of 2048 is accepted in either
  // mode; 1 is accepted only with cacheOnly set; 0 and negative values are refused. The cast to
  // unsigned below relies on this test.
  if (result > 1 || (result == 1 && request.cacheOnly)) {
    image = std::move(reply);
    imageSize = static_cast<unsigned>(result);
    return true;
  }
  return false;
}
