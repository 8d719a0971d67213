#pragma once
// The record of one thumbnail job. Whoever needs a thumbnail (a client's
// thumbnail request, the background thumbnail generator) fills the request
// fields and hands the record to QNThumbStackManager::ProcessThumb, which
// blocks until the job left the stack and then leaves its outcome here:
// finished with neither evicted nor failed means image and imageSize hold the
// thumbnail (PNG bytes). quarnel_gd reads the same request fields from its
// request and fills image, imageSize and cacheable; it has no use for the
// job-state flags.
//
// A plain value with no behaviour, so the helper program can use it without
// the daemon's libraries. Threads: the job stack writes the job-state flags
// and the image only under the job's own mutex while the caller waits; the
// caller reads them after ProcessThumb returned.

#include <cstdint>
#include <memory>
#include <string>

struct QNThumbnailData {
  // --- Request ---
  std::string path;
  uint32_t width = 0;
  uint32_t height = 0;
  // Sent as "_full_screen": the generator's large thumbnails and client
  // requests with the crop byte set. How it shapes the picture is the
  // helper's business.
  bool fullScreen = false;

  // --- Result ---
  // The thumbnail as received: imageSize bytes.
  std::shared_ptr<unsigned char> image;
  int64_t imageSize = 0;

  int64_t resourceId = 0;
  // Only quarnel_gd uses it (whether the thumbnail it made may be cached);
  // the daemon leaves it clear and never sends it.
  bool cacheable = false;
  std::string thumbnailFolder;
  std::string defaultThumbnailFolder;

  // --- Job state ---
  // Queue the job behind every other instead of in front of them.
  bool append = false;
  // Sent as "_cache_only"; a one-byte reply then counts as success.
  bool cacheOnly = false;
  // The job has left the stack: done, evicted or failed.
  bool finished = false;
  // Dropped before a thumbnail was made: waited too long, the stack was
  // full, the thumbnail took too long, or the stack was shutting down.
  bool evicted = false;
  // The helper was asked and no thumbnail came back, the helper was not
  // available, or the stack stopped with the job still queued.
  bool failed = false;
  // The stack's processor has taken the job.
  bool inProgress = false;
};
