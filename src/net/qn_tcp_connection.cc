#include "net/qn_tcp_connection.h"

#include <algorithm>
#include <cstring>

#include "common/qn_encoding.h"
#include "common/qn_logger.h"

QNTCPConnection::QNTCPConnection(std::shared_ptr<QNSSLSocket> socket, std::uint64_t maxFrameSize)
    : socket_(std::move(socket)),
      max_frame_size_(std::min(maxFrameSize, kMaxFrameSizeLimit)),
      buffer_(std::make_unique<std::uint8_t[]>(kInitialBufferSize)) {
  socket_->OnDataRead([this](QNSSLSocket* s, void* data, unsigned len) { OnDataRead(s, data, len); });
  socket_->AsyncReadTo(buffer_.get(), capacity_);
}

QNTCPConnection::~QNTCPConnection() { ShutdownSocket(); }

void QNTCPConnection::ShutdownSocket() {
  if (socket_) {
    socket_->Close();
  }
}

bool QNTCPConnection::SendData(const void* data, unsigned len) { return socket_->WriteData(data, len) > 0; }

bool QNTCPConnection::UseDbVersion(bool on) {
  use_db_version_ = on;
  return true;
}

bool QNTCPConnection::CloseConnection() {
  socket_->Close();
  return true;
}

void QNTCPConnection::set_on_terminate_callback(TerminateCallback callback) { on_terminate_ = std::move(callback); }

std::uint64_t QNTCPConnection::DeclaredFrameSize() const {
  const unsigned header = MinimumHeader();
  // The length field ends the header: offset 11 with the prefix, 1 without.
  return header + std::uint64_t{intFromByteArray(buffer_.get() + header - 4)};
}

void QNTCPConnection::ArmRead() { socket_->AsyncReadTo(buffer_.get() + used_, capacity_ - used_); }

void QNTCPConnection::GrowBuffer() {
  const unsigned capacity = capacity_ * 2;
  auto grown = std::make_unique<std::uint8_t[]>(capacity);
  std::memcpy(grown.get(), buffer_.get(), used_);
  buffer_ = std::move(grown);
  capacity_ = capacity;
}

void QNTCPConnection::CloseForFault() {
  used_ = 0;
  CloseConnection();
}

void QNTCPConnection::OnDataRead(QNSSLSocket* /*socket*/, void* data, unsigned len) {
  if (data == nullptr || len == 0) {
    if (terminated_) {
      return;
    }
    terminated_ = true;
    // Empty while the connection is being destroyed by its owner, who then
    // needs no report.
    std::shared_ptr<QNTCPConnection> self = weak_from_this().lock();
    if (self && on_terminate_) {
      on_terminate_(self);
    }
    return;
  }
  used_ += len;
  for (;;) {
    if (used_ < MinimumHeader()) {
      ArmRead();
      return;
    }
    const std::uint64_t declared = DeclaredFrameSize();
    if (declared > max_frame_size_) {
      QN_LOG_ERROR("Frame of " << declared << " bytes exceeds the limit of " << max_frame_size_
                               << " bytes; closing the connection.");
      CloseForFault();
      return;
    }
    unsigned consumed = 0;
    if (!HandleReadData(reinterpret_cast<QNMsgServerBase*>(buffer_.get()), used_, consumed)) {
      if (capacity_ - used_ < capacity_ / 10) {
        GrowBuffer();
      }
      ArmRead();
      return;
    }
    if (consumed == 0 || consumed > used_) {
      QN_LOG_ERROR("Frame handler consumed " << consumed << " of " << used_ << " bytes; closing the connection.");
      CloseForFault();
      return;
    }
    if (consumed == used_) {
      used_ = 0;
      ArmRead();
      return;
    }
    std::memmove(buffer_.get(), buffer_.get() + consumed, used_ - consumed);
    used_ -= consumed;
  }
}
