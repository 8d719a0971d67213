#pragma once
// Puts a recording stream in place of the shared log (the record of
// transfers by shared key) for its lifetime. Swap it, like the log, only
// while no server thread runs.

#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "common/qn_log.h"
#include "common/qn_logger.h"

namespace qn_proto_test {

class ShareLogCapture {
 public:
  ShareLogCapture() : previous_(qnsharelogger) {
    auto stream = QNMakeLogStream();
    stream->buffer().AddLogger(std::make_shared<Sink>(store_));
    qnsharelogger = stream;
  }
  ShareLogCapture(const ShareLogCapture&) = delete;
  ShareLogCapture& operator=(const ShareLogCapture&) = delete;
  ~ShareLogCapture() { qnsharelogger = previous_; }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(store_->mutex);
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t end; (end = store_->text.find('\n', from)) != std::string::npos; from = end + 1) {
      lines.push_back(store_->text.substr(from, end - from));
    }
    return lines;
  }

 private:
  struct Store {
    mutable std::mutex mutex;
    std::string text;
  };
  class Sink : public QNLog {
   public:
    explicit Sink(std::shared_ptr<Store> store) : store_(std::move(store)) {}
    void DoLog(const std::string& piece) override {
      std::lock_guard lock(store_->mutex);
      store_->text += piece;
    }

   private:
    std::shared_ptr<Store> store_;
  };

  std::shared_ptr<Store> store_ = std::make_shared<Store>();
  std::shared_ptr<std::ostream> previous_;
};

}  // namespace qn_proto_test
