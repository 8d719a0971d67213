#pragma once
// QNRequestSettings: what one cloud call is made of (address, method, form
// body) and the bounds of its transfer. A plain copyable value, owned by the
// request that uses it; never shared between threads.

#include <chrono>
#include <cstddef>
#include <string>

class QNRequestSettings {
 public:
  enum QNRequestMethod { kQNRequestMethodGet = 0, kQNRequestMethodPost = 1 };

  // A stalled cloud must not hold the calling thread (control port, run
  // loop, client read threads) for ever: both waits are bounded, and so is
  // the reply, which is held in memory whole.
  static constexpr std::chrono::milliseconds kDefaultConnectTimeout{15000};
  static constexpr std::chrono::milliseconds kDefaultTotalTimeout{60000};
  static constexpr std::size_t kDefaultMaxReplySize = 4 * 1024 * 1024;

  QNRequestSettings() = default;
  QNRequestSettings(const QNRequestSettings&) = default;
  QNRequestSettings& operator=(const QNRequestSettings&) = default;

  const std::string& url() const { return url_; }
  void set_url(const std::string& url) { url_ = url; }
  QNRequestMethod method() const { return method_; }
  void set_method(QNRequestMethod method) { method_ = method; }
  const std::string& form_fields() const { return form_fields_; }
  void set_form_fields(const std::string& formFields) { form_fields_ = formFields; }

  std::chrono::milliseconds connect_timeout() const { return connect_timeout_; }
  void set_connect_timeout(std::chrono::milliseconds timeout) { connect_timeout_ = timeout; }
  std::chrono::milliseconds total_timeout() const { return total_timeout_; }
  void set_total_timeout(std::chrono::milliseconds timeout) { total_timeout_ = timeout; }
  // Header and body bytes together; a longer reply fails the transfer.
  std::size_t max_reply_size() const { return max_reply_size_; }

 private:
  std::string url_;
  QNRequestMethod method_ = kQNRequestMethodGet;
  std::string form_fields_;
  std::chrono::milliseconds connect_timeout_ = kDefaultConnectTimeout;
  std::chrono::milliseconds total_timeout_ = kDefaultTotalTimeout;
  std::size_t max_reply_size_ = kDefaultMaxReplySize;
};
