#pragma once
// QNDownloadSettings: how many copies the download manager runs at once, and
// what it gives every copy: the spacing of the pings of a source's endpoints
// and the transport of the outgoing connections (pings and the transfer;
// its io_timeout also bounds each reply frame of the source, so a source
// that drips or goes silent ends the copy). Plain data; the defaults are the
// daemon's, which builds the value from its settings.

#include <chrono>

#include "net/qn_transport_settings.h"

struct QNDownloadSettings {
  // Pause between the pings of the local, the external and the relayed
  // endpoint of the source server: a nearer endpoint that answers in time
  // wins before a farther one is tried.
  std::chrono::milliseconds ping_spacing{500};
  // Copies under way at once; a transfer request beyond them is refused
  // ("fail"). Each copy holds a thread and a connection per endpoint tried.
  unsigned max_copies = 8;
  QNTransportSettings transport;
};
