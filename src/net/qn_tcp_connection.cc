/*
 * Assembles frames from the bytes a socket delivers and passes them to HandleReadData, under
 * limits of size, time, upload rate and memory. OnDataRead drives it: it adds the new bytes to the
 * buffer, handles every complete frame there, then grows the buffer if needed and arms the next
 * read with a fresh deadline. use_db_version_ selects the rules: while it is true input counts as
 * requests, while it is false as an accepted upload. Buffer growth of guarded connections is
 * charged to one process-wide atomic counter, which the destructor pays back.
 */
#include "net/qn_tcp_connection.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "common/qn_encoding.h"
#include "common/qn_log_text.h"
#include "common/qn_logger.h"

namespace {

// The request buffer budget of the process: bytes of receive buffer beyond
// the first kInitialBufferSize that connections hold for frames not yet
// accepted.
std::atomic<std::uint64_t> buffered_request_bytes{0};

bool ChargeBudget(std::uint64_t bytes, std::uint64_t budget) {
  std::uint64_t held = buffered_request_bytes.load();
  do {
    // Compared by subtraction so that held + bytes can't overflow. With a budget of 100 and a
    // charge of 30, 70 held passes and 71 is refused. A failed exchange reloads held, and the test
    // runs again.
    if (bytes > budget || held > budget - bytes) {
      return false;
    }
  } while (!buffered_request_bytes.compare_exchange_weak(held, held + bytes));
  return true;
}

void ReleaseBudget(std::uint64_t bytes) { buffered_request_bytes.fetch_sub(bytes); }

// Who is on the other end, for the log: accepted sockets know the peer.
std::string PeerOf(const QNSSLSocket& socket) {
  return socket.peer_text().empty() ? std::string("a relayed client") : socket.peer_text();
}

long long Milliseconds(std::chrono::steady_clock::duration length) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(length).count();
}

}  // namespace

QNTCPConnection::QNTCPConnection(std::shared_ptr<QNSSLSocket> socket, std::uint64_t maxFrameSize)
    : socket_(std::move(socket)),
      max_frame_size_(std::min(maxFrameSize, kMaxFrameSizeLimit)),
      buffer_(new std::uint8_t[kInitialBufferSize]) {
  // The socket calls back into this object, and reads go straight into buffer_; both have to
  // outlive the reading, so the destructor closes the socket first.
  socket_->OnDataRead([this](QNSSLSocket* s, void* data, unsigned len) { OnDataRead(s, data, len); });
  socket_->AsyncReadTo(buffer_.get(), capacity_);
}

QNTCPConnection::~QNTCPConnection() {
  ShutdownSocket();
  ReleaseBudget(charged_);
}

std::uint64_t QNTCPConnection::BufferedRequestBytes() { return buffered_request_bytes.load(); }

void QNTCPConnection::ShutdownSocket() {
  if (socket_) {
    socket_->Close();
  }
}

void QNTCPConnection::GuardClientInput() {
  guard_client_input_ = true;
  accepted_at_ = Clock::now();
  ArmDeadline();
}

bool QNTCPConnection::SendData(const void* data, unsigned len) { return socket_->WriteData(data, len) > 0; }

bool QNTCPConnection::UseDbVersion(bool on) {
  if (!on && use_db_version_) {
    // An upload was accepted: its rate is measured from here.
    window_started_ = Clock::now();
    window_bytes_ = 0;
  }
  use_db_version_ = on;
  return true;
}

bool QNTCPConnection::CloseConnection() {
  socket_->Close();
  return true;
}

void QNTCPConnection::set_on_terminate_callback(TerminateCallback callback) { on_terminate_ = std::move(callback); }

void QNTCPConnection::set_admission(std::shared_ptr<QNClientAdmission::Ticket> ticket) {
  admission_ = std::move(ticket);
  if (admission_) {
    // Without waiting: the ledger decides on the thread of a newcomer.
    admission_->SetEviction([socket = std::weak_ptr<QNSSLSocket>(socket_)] {
      // The hook holds the socket weakly, so it does not keep it alive; once the socket is gone
      // the eviction does nothing.
      if (const auto open = socket.lock()) {
        open->Interrupt();
      }
    });
  }
}

void QNTCPConnection::MarkSigned() {
  if (admission_) {
    admission_->MarkSigned();
  }
}

std::uint64_t QNTCPConnection::DeclaredFrameSize() const {
  const unsigned header = MinimumHeader();
  // The length field ends the header: offset 11 with the prefix, 1 without.
  return header + std::uint64_t{intFromByteArray(buffer_.get() + header - 4)};
}

std::uint64_t QNTCPConnection::FrameLimit() const {
  // Before an upload is accepted every frame is a request, signed or not yet
  // checked: only the chunks of an accepted upload may be large.
  if (guard_client_input_ && use_db_version_) {
    return std::min(max_frame_size_, socket_->settings().max_request_size);
  }
  return max_frame_size_;
}

void QNTCPConnection::ArmRead() {
  socket_->AsyncReadTo(buffer_.get() + used_, capacity_ - used_);
  ArmDeadline();
}

// Picks the earliest limit that applies and records in wait_ and wait_length_ which one it was,
// for ReportTimeOut. It runs again after each read.
void QNTCPConnection::ArmDeadline() {
  if (!guard_client_input_) {
    return;
  }
  const QNTransportSettings& settings = socket_->settings();
  const auto now = Clock::now();
  Clock::time_point deadline;
  if (!use_db_version_) {
    wait_ = Wait::kUpload;
    wait_length_ = settings.upload_idle_timeout;
    deadline = now + wait_length_;
    // Short of its quota, the upload must bring it by the window's end.
    const auto windowEnd = window_started_ + settings.upload_rate_window;
    // Once the quota is met only the idle limit applies; until then the end of the window may come
    // sooner.
    if (window_bytes_ < WindowQuota() && windowEnd < deadline) {
      wait_ = Wait::kUploadRate;
      wait_length_ = settings.upload_rate_window;
      deadline = windowEnd;
    }
  } else if (!handled_a_frame_) {
    wait_ = Wait::kFirstRequest;
    wait_length_ = settings.first_request_timeout;
    // Counted from the accept, not from now, so bytes that trickle in don't put it off.
    deadline = accepted_at_ + wait_length_;
  } else {
    wait_ = Wait::kNextRequest;
    wait_length_ = settings.first_request_timeout;
    deadline = now + wait_length_;
  }
  // A frame already begun has its own limit, counted from its first bytes, which applies only if
  // it ends sooner.
  if (use_db_version_ && used_ > 0 && frame_started_ + settings.frame_timeout < deadline) {
    wait_ = Wait::kFrame;
    wait_length_ = settings.frame_timeout;
    deadline = frame_started_ + wait_length_;
  }
  socket_->SetReadDeadline(deadline);
}

void QNTCPConnection::ReportTimeOut() const {
  const char* what = "";
  switch (wait_) {
    case Wait::kFirstRequest:
      what = "no complete request within ";
      break;
    case Wait::kNextRequest:
      what = "no further request within ";
      break;
    case Wait::kFrame:
      what = "a request frame not complete within ";
      break;
    case Wait::kUpload:
      what = "an upload silent for ";
      break;
    case Wait::kUploadRate:
      ReportSlowUpload(wait_length_);
      return;
    case Wait::kNone:
      return;
  }
  QN_LOG_WARN("Closing the client connection from " << QNLogText(PeerOf(*socket_)) << ": " << what
                                                    << Milliseconds(wait_length_) << " ms.");
}

std::uint64_t QNTCPConnection::WindowQuota() const {
  const QNTransportSettings& settings = socket_->settings();
  // Bytes per second times milliseconds, divided last so that parts of a second count: 100 bytes/s
  // over 1500 ms make 150.
  return settings.upload_min_rate * static_cast<std::uint64_t>(Milliseconds(settings.upload_rate_window)) / 1000;
}

void QNTCPConnection::ReportSlowUpload(Clock::duration window) const {
  QN_LOG_WARN("Closing the client connection from " << PeerOf(*socket_) << ": an upload that brought " << window_bytes_
                                                    << " bytes in " << Milliseconds(window) << " ms (at least "
                                                    << WindowQuota() << " wanted).");
}

bool QNTCPConnection::KeepsUploadRate(unsigned len) {
  window_bytes_ += len;
  const auto now = Clock::now();
  const auto elapsed = now - window_started_;
  // The rate is judged only when a window is over; the first read after that decides and, if
  // enough came, starts a new window.
  if (elapsed < socket_->settings().upload_rate_window) {
    return true;
  }
  if (window_bytes_ < WindowQuota()) {
    ReportSlowUpload(elapsed);
    return false;
  }
  window_started_ = now;
  window_bytes_ = 0;
  return true;
}

bool QNTCPConnection::GrowTo(std::uint64_t size) {
  // Requests and accepted upload chunks alike: whatever a client makes the
  // process hold counts.
  const std::uint64_t charge = guard_client_input_ ? size - kInitialBufferSize : 0;
  // Only the growth beyond what this connection already holds is charged. Buffer sizes of
  // kInitialBufferSize + 100 and then + 250 charge 100 and then 150.
  const std::uint64_t extra = charge > charged_ ? charge - charged_ : 0;
  const std::uint64_t budget = socket_->settings().request_buffer_budget;
  if (extra > 0 && !ChargeBudget(extra, budget)) {
    QN_LOG_WARN("Closing the client connection from " << QNLogText(PeerOf(*socket_)) << ": a frame of " << size
                                                      << " bytes would take the request buffers past " << budget
                                                      << " bytes.");
    return false;
  }
  std::unique_ptr<std::uint8_t[]> grown(new (std::nothrow) std::uint8_t[size]);
  if (!grown) {
    // Without a buffer the charge has to go back at once, since the destructor returns only
    // charged_.
    ReleaseBudget(extra);
    QN_LOG_ERROR("Out of memory for a frame of " << size << " bytes; closing the connection.");
    return false;
  }
  std::memcpy(grown.get(), buffer_.get(), used_);
  // Replaces the memory the socket reads into. OnDataRead gets here before it arms the next read,
  // so no read is using the old block.
  buffer_ = std::move(grown);
  capacity_ = static_cast<unsigned>(size);
  if (charge < charged_) {
    ReleaseBudget(charged_ - charge);
  }
  charged_ = charge;
  return true;
}

void QNTCPConnection::CloseForFault() {
  used_ = 0;
  CloseConnection();
}

void QNTCPConnection::OnDataRead(QNSSLSocket* /*socket*/, void* data, unsigned len) {
  if (data == nullptr || len == 0) {
    // The end of reading may be signalled more than once; the owner is told once.
    if (terminated_) {
      return;
    }
    terminated_ = true;
    if (socket_->read_timed_out()) {
      ReportTimeOut();
    }
    // Empty while the connection is being destroyed by its owner, who then
    // needs no report.
    std::shared_ptr<QNTCPConnection> self = weak_from_this().lock();
    if (self && on_terminate_) {
      on_terminate_(self);
    }
    return;
  }
  if (used_ == 0) {
    frame_started_ = Clock::now();
  }
  used_ += len;
  if (guard_client_input_ && !use_db_version_ && !KeepsUploadRate(len)) {
    CloseForFault();
    return;
  }
  // One read may bring several frames, so the loop runs until the rest is incomplete. The limit is
  // worked out anew each time because handling a frame can change use_db_version_.
  for (;;) {
    if (used_ < MinimumHeader()) {
      ArmRead();
      return;
    }
    const std::uint64_t declared = DeclaredFrameSize();
    const std::uint64_t limit = FrameLimit();
    if (declared > limit) {
      QN_LOG_ERROR("Frame of " << declared << " bytes exceeds the limit of " << limit
                               << " bytes; closing the connection.");
      CloseForFault();
      return;
    }
    unsigned consumed = 0;
    // False means that the handler needs more bytes, not that the frame is bad.
    if (!HandleReadData(reinterpret_cast<QNMsgServerBase*>(buffer_.get()), used_, consumed)) {
      // Room for the whole frame and the signature that may follow it, in
      // one step: a frame never makes the buffer grow twice.
      const std::uint64_t wanted = declared + QNMsgSignature::kSize;
      if (wanted > capacity_) {
        if (!GrowTo(wanted)) {
          CloseForFault();
          return;
        }
      } else if (used_ == capacity_) {
        QN_LOG_ERROR("Frame handler wants more than a frame of " << declared << " bytes; closing the connection.");
        CloseForFault();
        return;
      }
      ArmRead();
      return;
    }
    // Zero would repeat the loop forever on the same bytes, and more than used_ would make the
    // subtraction below wrap.
    if (consumed == 0 || consumed > used_) {
      QN_LOG_ERROR("Frame handler consumed " << consumed << " of " << used_ << " bytes; closing the connection.");
      CloseForFault();
      return;
    }
    handled_a_frame_ = true;
    if (consumed == used_) {
      used_ = 0;
      ArmRead();
      return;
    }
    // Moves the start of the next frame to the front, where DeclaredFrameSize and the handler
    // expect it. The ranges may overlap, hence memmove.
    std::memmove(buffer_.get(), buffer_.get() + consumed, used_ - consumed);
    used_ -= consumed;
    frame_started_ = Clock::now();
  }
}
