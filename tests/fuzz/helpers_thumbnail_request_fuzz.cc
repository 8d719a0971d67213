// Fuzz target: any bytes as the payload of a thumbnail request to quarnel_gd.
//
// The request is decoded as the helper decodes it; when it decodes, the
// record must hold what a thumbnail may be made from: sides from 1 to the
// limit, paths without NUL, and the empty image of a record no handler has
// touched yet. The same payload then goes through the helper's request
// handling on a connection whose reply is read back: exactly one frame, a
// PNG or the single zero byte. Paths in decoded requests name anything; the
// folders are pointed below /dev/null, where nothing can be created or read.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/qn_logger.h"
#include "common/qn_process_helper_socket.h"
#include "helpers/qn_gd_helper.h"
#include "library/qn_thumbnail_data.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

constexpr size_t kMaxInput = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qn_log_level = -1;
  if (size > kMaxInput) return 0;

  QNThumbnailData record;
  if (QNGDHelper::DecodeRequest(data, static_cast<unsigned>(size), record)) {
    Check(record.width >= 1 && record.width <= QNGDHelper::kQNMaxThumbnailSide);
    Check(record.height >= 1 && record.height <= QNGDHelper::kQNMaxThumbnailSide);
    Check(!record.image && record.imageSize == 0 && !record.cacheable);
    // Every path is the C text the file system will see.
    for (const std::string* text : {&record.path, &record.thumbnailFolder, &record.defaultThumbnailFolder}) {
      Check(text->find('\0') == std::string::npos);
    }
    // Only requests that cannot touch the file system go further.
    if (record.thumbnailFolder != "/dev/null/quarnel-fuzz" ||
        record.defaultThumbnailFolder != "/dev/null/quarnel-fuzz") {
      return 0;
    }
  }

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  auto helperSide = std::make_shared<QNProcessHelperSocket>("fuzz-helper");
  helperSide->set_m_sock(pair[0]);
  QNProcessHelperSocket daemonSide("fuzz-daemon");
  daemonSide.set_m_sock(pair[1]);

  static QNGDHelper helper;
  std::shared_ptr<unsigned char> payload(new unsigned char[size + 1], std::default_delete<unsigned char[]>());
  if (size > 0) std::memcpy(payload.get(), data, size);
  helper.ProcessCommand(payload, static_cast<unsigned>(size), helperSide);
  helperSide->Close();

  std::shared_ptr<unsigned char> reply;
  const int length = daemonSide.Receive(reply);
  Check(length >= 1);
  Check(length > 1 ? std::memcmp(reply.get(), "\x89PNG", 4) == 0 : reply.get()[0] == 0);
  Check(daemonSide.Receive(reply) < 0);  // one reply only
  return 0;
}
