/*
 * Sends one HTTP/1.1 request to a router over a fresh non-blocking TCP connection and parses the
 * reply as it arrives. Both get and postSoap go through exchange, which turns the URL into a
 * socket address, connects, sends, and feeds each received block to a ReplyReader. The reader
 * keeps the raw bytes, finds the end of the header, picks the body framing from it and answers
 * more, done or bad after each block. The peer's close has to be reported through finish, because
 * a reply with neither a length nor chunked coding ends only there.
 */
#include "net/qn_router_http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include "common/qn_errno_text.h"
#include "common/qn_log_text.h"
#include "common/qn_logger.h"
#include "common/qn_unique_fd.h"

namespace {

constexpr std::size_t kReadBlock = 16 * 1024;
// A chunk-size line is a few hex digits and perhaps an extension.
constexpr std::size_t kMaxChunkLine = 1024;
constexpr char kUserAgent[] = "Linux UPnP/1.1 Quarnel";

// The sizes are compared first because strncasecmp gets a single length and a string view has no
// terminating NUL.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A trailing '\r' goes too, so callers can split lines at '\n' alone. The result is a view into
// the caller's text.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

struct HttpUrl {
  sockaddr_in address{};
  std::string host;  // as the Host header names it
  std::string path;
};

// The port stays in host, for the Host header, and is cut only from the copy that inet_pton reads.
// A URL with ":5000/desc.xml" after its address gives port 5000 and path "/desc.xml"; without a
// port it is 80.
std::optional<HttpUrl> ParseHttpUrl(const std::string& url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size() || !EqualsIgnoreCase(url.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  const std::size_t hostBegin = kScheme.size();
  const std::size_t pathBegin = url.find('/', hostBegin);
  HttpUrl parsed;
  // With no slash pathBegin is npos, and the count is still far past the end, so substr takes
  // everything after the scheme.
  parsed.host = url.substr(hostBegin, pathBegin - hostBegin);
  parsed.path = pathBegin == std::string::npos ? "/" : url.substr(pathBegin);
  std::string address = parsed.host;
  int port = 80;
  if (const auto colon = address.find(':'); colon != std::string::npos) {
    const char* first = address.data() + colon + 1;
    const char* last = address.data() + address.size();
    const auto [end, error] = std::from_chars(first, last, port);
    // from_chars stops at the first non-digit, so end has to reach last: "80x" is refused, as are
    // an empty port, 0 and 65536.
    if (error != std::errc() || end != last || first == last || port <= 0 || port > 65535) return std::nullopt;
    address.resize(colon);
  }
  parsed.address.sin_family = AF_INET;
  parsed.address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &parsed.address.sin_addr) != 1) return std::nullopt;
  return parsed;
}

// Reads one HTTP/1.x reply as its bytes arrive: the status line, the header
// (Content-Length, chunked transfer coding) and the body.
class ReplyReader {
 public:
  enum class State { kMore, kDone, kBad };

  explicit ReplyReader(std::size_t cap) : cap_(cap) {}

  // The cap counts raw bytes, so the header and the chunk-size lines use it up as well as the
  // body.
  State feed(const char* data, std::size_t size) {
    if (raw_.size() + size > cap_) return fail("the reply is larger than " + std::to_string(cap_) + " bytes");
    raw_.append(data, size);
    // readHeader returns false for an incomplete header and for a bad one; state_ tells them apart
    // as kMore or kBad.
    if (body_begin_ == std::string::npos && !readHeader()) return state_;
    return readBody();
  }

  // The peer closed its end.
  State finish() {
    if (state_ != State::kMore) return state_;
    if (body_begin_ == std::string::npos) return fail("the reply ended inside its header");
    // With no length and no chunking the close itself marks the end of the body, so what has
    // arrived is the whole of it.
    if (!chunked_ && !content_length_) {
      body_ = raw_.substr(body_begin_);
      state_ = State::kDone;
      return state_;
    }
    // The zero-size chunk has been read, so the body is whole and only the end of the trailer is
    // absent.
    if (chunked_ && chunk_step_ == ChunkStep::kTrailer) {
      state_ = State::kDone;
      return state_;
    }
    return fail("the reply ended before its body did");
  }

  const std::string& problem() const { return problem_; }
  // Moves the body out, so it is meant for one call, after kDone.
  QNRouterHttpReply take() { return {status_, std::move(body_)}; }

 private:
  enum class ChunkStep { kSize, kData, kDataEnd, kTrailer };

  State fail(std::string problem) {
    problem_ = std::move(problem);
    state_ = State::kBad;
    return state_;
  }

  // False until the header is complete (or bad).
  bool readHeader() {
    // Searched from where the last search stopped: a long header arrives
    // in many reads.
    std::size_t end = raw_.find("\r\n\r\n", header_searched_);
    std::size_t separator = 4;
    // A header with bare '\n' line ends is accepted too, and the earlier separator wins. If
    // "\r\n\r\n" was not found, end is npos, which is greater than any position found here.
    if (const std::size_t bare = raw_.find("\n\n", header_searched_); bare != std::string::npos && bare < end) {
      end = bare;
      separator = 2;
    }
    if (end == std::string::npos) {
      // The last three bytes are searched again because a separator may be split between reads:
      // one block can end in "\r\n\r" and the next begin with '\n'.
      header_searched_ = raw_.size() < 3 ? 0 : raw_.size() - 3;
      return false;
    }
    body_begin_ = end + separator;
    // A view into raw_, as are the field values taken from it; they must not be kept past the next
    // append, which may move the storage.
    const std::string_view header(raw_.data(), end);
    // Twelve characters are the shortest line with a full code, as in "HTTP/1.1 200", where the
    // code is at offsets 9 to 11.
    const std::string_view statusLine = header.substr(0, header.find('\n'));
    // "HTTP/1.x NNN reason"
    if (statusLine.size() < 12 || !statusLine.starts_with("HTTP/1.") ||
        std::from_chars(statusLine.data() + 9, statusLine.data() + 12, status_).ec != std::errc()) {
      fail("no HTTP status line");
      return false;
    }
    if (const auto value = QNRouterHttpClient::headerField(header, "Content-Length")) {
      std::size_t length = 0;
      const auto [stop, error] = std::from_chars(value->data(), value->data() + value->size(), length);
      // The number has to fill the whole value: "12a" is refused, not read as 12, and so is an
      // empty value.
      if (error != std::errc() || stop != value->data() + value->size()) {
        fail("a bad Content-Length");
        return false;
      }
      // Gives up on the announcement alone, without waiting for the bytes to reach the cap in
      // feed.
      if (length > cap_) {
        fail("the reply announces " + std::string(*value) + " bytes, more than " + std::to_string(cap_));
        return false;
      }
      content_length_ = length;
    }
    if (const auto coding = QNRouterHttpClient::headerField(header, "Transfer-Encoding")) {
      // Looked for inside the value, since the field may list several codings.
      chunked_ = ContainsIgnoreCase(*coding, "chunked");
    }
    chunk_position_ = body_begin_;
    return true;
  }

  // Chunked coding is tested first and so overrides a Content-Length sent with it. Bytes beyond
  // the announced length are dropped.
  State readBody() {
    if (chunked_) return readChunks();
    if (content_length_ && raw_.size() - body_begin_ >= *content_length_) {
      body_ = raw_.substr(body_begin_, *content_length_);
      state_ = State::kDone;
    }
    return state_;
  }

  // The next line of the chunked body from chunk_position_, without its end;
  // nothing while it is incomplete.
  std::optional<std::string_view> nextLine() {
    const std::size_t end = raw_.find('\n', chunk_position_);
    if (end == std::string::npos) {
      // Bounds how much an unfinished line may pile up. After fail the caller still sees an empty
      // result, and the state_ it returns is then kBad.
      if (raw_.size() - chunk_position_ > kMaxChunkLine) fail("a chunk line too long");
      return std::nullopt;
    }
    std::string_view line(raw_.data() + chunk_position_, end - chunk_position_);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Moves on only past a complete line; an incomplete one is read again from its start once more
    // bytes have come.
    chunk_position_ = end + 1;
    return line;
  }

  // Resumes where the last block stopped, since the step, the position and the bytes left are
  // fields. "5\r\nhello\r\n0\r\n\r\n" runs through kSize (5), kData, kDataEnd, kSize (0) and
  // kTrailer, whose blank line sets kDone.
  State readChunks() {
    while (state_ == State::kMore) {
      switch (chunk_step_) {
        case ChunkStep::kSize: {
          const auto line = nextLine();
          if (!line) return state_;
          std::size_t size = 0;
          // Drops an extension: "1a;x=y" leaves "1a", which is 26 in base 16.
          const std::string_view digits = Trim(line->substr(0, line->find(';')));
          const auto [stop, error] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
          if (error != std::errc() || stop != digits.data() + digits.size() || size > cap_) {
            return fail("a bad chunk size");
          }
          chunk_left_ = size;
          chunk_step_ = size == 0 ? ChunkStep::kTrailer : ChunkStep::kData;
          break;
        }
        case ChunkStep::kData: {
          // Takes what is there: with 100 bytes left and 40 received, 40 are copied and 60 wait
          // for the next block.
          const std::size_t take = std::min(chunk_left_, raw_.size() - chunk_position_);
          body_.append(raw_, chunk_position_, take);
          chunk_position_ += take;
          chunk_left_ -= take;
          if (chunk_left_ > 0) return state_;
          chunk_step_ = ChunkStep::kDataEnd;
          break;
        }
        case ChunkStep::kDataEnd: {
          const auto line = nextLine();
          if (!line) return state_;
          // Only a line end may follow the data; other text means that the size and the data
          // disagree.
          if (!line->empty()) return fail("a chunk longer than its size");
          chunk_step_ = ChunkStep::kSize;
          break;
        }
        case ChunkStep::kTrailer: {
          const auto line = nextLine();
          if (!line) return state_;
          if (line->empty()) state_ = State::kDone;
          break;
        }
      }
    }
    return state_;
  }

  static bool ContainsIgnoreCase(std::string_view text, std::string_view word) {
    // Written as a sum because text.size() - word.size() would wrap for a text shorter than the
    // word.
    for (std::size_t at = 0; at + word.size() <= text.size(); ++at) {
      if (EqualsIgnoreCase(text.substr(at, word.size()), word)) return true;
    }
    return false;
  }

  const std::size_t cap_;
  // Everything received, never trimmed; the positions below are offsets into it, which stay valid
  // when it reallocates.
  std::string raw_;
  State state_ = State::kMore;
  std::string problem_;
  int status_ = 0;
  std::size_t header_searched_ = 0;
  // npos until the header's end is found, which feed and finish test.
  std::size_t body_begin_ = std::string::npos;
  std::optional<std::size_t> content_length_;
  bool chunked_ = false;
  ChunkStep chunk_step_ = ChunkStep::kSize;
  std::size_t chunk_position_ = 0;
  std::size_t chunk_left_ = 0;
  std::string body_;
};

}  // namespace

// The result is a view into header and lasts no longer than that text. A field with an empty value
// gives an empty view, not an empty optional.
std::optional<std::string_view> QNRouterHttpClient::headerField(std::string_view header, std::string_view name) {
  // The first line is the status (or request) line.
  std::size_t lineEnd = header.find('\n');
  while (lineEnd != std::string_view::npos) {
    const std::size_t begin = lineEnd + 1;
    lineEnd = header.find('\n', begin);
    const std::string_view line = header.substr(begin, lineEnd == std::string_view::npos ? lineEnd : lineEnd - begin);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && EqualsIgnoreCase(Trim(line.substr(0, colon)), name)) {
      return Trim(line.substr(colon + 1));
    }
  }
  return std::nullopt;
}

QNRouterHttpClient::QNRouterHttpClient(const QNExchangeWaiter& waiter, std::size_t maxReplySize)
    : waiter_(waiter), max_reply_size_(maxReplySize) {}

std::optional<QNRouterHttpReply> QNRouterHttpClient::get(const std::string& url) const {
  auto reply = exchange("GET", url, "", "");
  // exchange has logged its own failures, so this line covers only a reply that did arrive.
  if (reply && (reply->status < 200 || reply->status > 299)) {
    QN_LOG_WARN("UPnP: GET " << QNLogText(url) << " failed: HTTP status " << reply->status);
    return std::nullopt;
  }
  return reply;
}

std::optional<QNRouterHttpReply> QNRouterHttpClient::postSoap(const std::string& url, const std::string& soapAction,
                                                              const std::string& body) const {
  std::string header = "Content-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: \"";
  header.append(soapAction).append("\"\r\nContent-Length: ").append(std::to_string(body.size())).append("\r\n");
  return exchange("POST", url, header, body);
}

std::optional<QNRouterHttpReply> QNRouterHttpClient::exchange(const std::string& method, const std::string& url,
                                                              const std::string& extraHeader,
                                                              const std::string& body) const {
  const auto fail = [&](const std::string& reason) -> std::optional<QNRouterHttpReply> {
    QN_LOG_WARN("UPnP: " << method << " " << QNLogText(url) << " failed: " << reason);
    return std::nullopt;
  };
  const auto target = ParseHttpUrl(url);
  if (!target) return fail("not an http URL with an IPv4 address");
  // Asked before the socket is created, so a pass that may not go on opens no connection.
  if (const auto outcome = waiter_.ready(); outcome != QNExchangeWaiter::Outcome::kReady) {
    return fail(QNExchangeWaiter::describe(outcome));
  }
  const QNUniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fail("socket: " + ErrnoText(errno));
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&target->address), sizeof target->address) != 0) {
    if (errno != EINPROGRESS) return fail("connect: " + ErrnoText(errno));
    if (const auto outcome = waiter_.wait(fd.get(), POLLOUT); outcome != QNExchangeWaiter::Outcome::kReady) {
      return fail(QNExchangeWaiter::describe(outcome));
    }
    // POLLOUT only says that the connection attempt is over; SO_ERROR says whether it succeeded.
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) return fail("connect: " + ErrnoText(error));
  }

  std::string request = method;
  request.append(" ").append(target->path).append(" HTTP/1.1\r\nHost: ").append(target->host);
  request.append("\r\nUser-Agent: ").append(kUserAgent).append("\r\n").append(extraHeader);
  // "Connection: close" asks the router to close after its reply, which is how a body of unstated
  // length gets its end.
  request.append("Connection: close\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n\r\n").append(body);
  for (std::size_t sent = 0; sent < request.size();) {
    // May take only part of the request, hence the offset. MSG_NOSIGNAL turns a peer that has
    // closed into an EPIPE error instead of a SIGPIPE for the process.
    const ssize_t n = send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (const auto outcome = waiter_.wait(fd.get(), POLLOUT); outcome != QNExchangeWaiter::Outcome::kReady) {
        return fail(QNExchangeWaiter::describe(outcome));
      }
    } else {
      return fail("send: " + ErrnoText(errno));
    }
  }

  ReplyReader reader(max_reply_size_);
  char buffer[kReadBlock];
  for (;;) {
    const ssize_t n = recv(fd.get(), buffer, sizeof buffer, 0);
    ReplyReader::State state = ReplyReader::State::kMore;
    if (n > 0) {
      state = reader.feed(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      state = reader.finish();
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (const auto outcome = waiter_.wait(fd.get(), POLLIN); outcome != QNExchangeWaiter::Outcome::kReady) {
        return fail(QNExchangeWaiter::describe(outcome));
      }
      continue;
    } else {
      return fail("recv: " + ErrnoText(errno));
    }
    // finish answers kDone or kBad, never kMore, so the loop can't go round again after the peer's
    // close.
    if (state == ReplyReader::State::kDone) return reader.take();
    if (state == ReplyReader::State::kBad) return fail(reader.problem());
  }
}
