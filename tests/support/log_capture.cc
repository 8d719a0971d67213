/*
 * Redirects the global log stream and level into a string while a LogCapture lives, and puts the
 * previous ones back afterwards. The sink writes and Text reads under one mutex in a shared store.
 */
#include "support/log_capture.h"

#include <sstream>

#include "common/qn_logger.h"

namespace qn_test {
namespace {

class RecordingSink : public QNLog {
 public:
  explicit RecordingSink(std::shared_ptr<void> store, std::string* text, std::mutex* mutex)
      : keep_(std::move(store)), text_(text), mutex_(mutex) {}
  void DoLog(const std::string& piece) override {
    std::lock_guard lock(*mutex_);
    text_->append(piece);
  }

 private:
  // Owns the store that text_ and mutex_ point into, so a stream that outlives the LogCapture can
  // still write.
  std::shared_ptr<void> keep_;
  std::string* text_;
  std::mutex* mutex_;
};

}  // namespace

LogCapture::LogCapture(int level)
    : store_(std::make_shared<Store>()), previous_(qnloggeros), previous_level_(qn_log_level) {
  auto stream = QNMakeLogStream();
  stream->buffer().AddLogger(std::make_shared<RecordingSink>(store_, &store_->text, &store_->mutex));
  qnloggeros = stream;
  qn_log_level = level;
}

LogCapture::~LogCapture() {
  // Restores what the constructor found, so nested captures must end in reverse order.
  qnloggeros = previous_;
  qn_log_level = previous_level_;
}

std::string LogCapture::Text() const {
  std::lock_guard lock(store_->mutex);
  return store_->text;
}

std::vector<std::string> LogCapture::Lines() const {
  std::vector<std::string> lines;
  // Splits a copy, so logging may go on meanwhile; "a\nb\n" gives two lines, with no empty third.
  std::istringstream in(Text());
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

bool LogCapture::Contains(std::string_view text) const { return Text().find(text) != std::string::npos; }

}  // namespace qn_test
