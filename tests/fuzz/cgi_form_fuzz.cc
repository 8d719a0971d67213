// The admin page's form input on arbitrary bytes: URL-encoded and multipart
// bodies, and the Origin/Referer/Host guard. The first byte picks the
// encoding; for multipart the first line is the Content-Type. Checks that
// every field read back is a C text without line breaks that fits the space
// the layer said it needs.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// adminpage links against no library, so its CGI layer is compiled in here.
#include "../../cgi/cgi_form.cc"
#include "../../cgi/cgi_origin.cc"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void ReadBackFields() {
  for (const char* name : {"action", "user", "password", "name", "id", "path", "port", ""}) {
    int size = 0;
    if (cgiFormStringSpaceNeeded(name, &size) != cgiFormSuccess) continue;
    Check(size >= 1);
    std::vector<char> buffer(static_cast<size_t>(size) + 8, '\x5a');
    const int result = cgiFormStringNoNewlines(name, buffer.data(), size);
    Check(result == cgiFormSuccess || result == cgiFormEmpty);
    const size_t length = std::strlen(buffer.data());
    Check(length < static_cast<size_t>(size));
    Check(std::strpbrk(buffer.data(), "\r\n") == nullptr);
    Check(result != cgiFormEmpty || length == 0);
    for (size_t i = static_cast<size_t>(size); i < buffer.size(); ++i) Check(buffer[i] == '\x5a');
    (void)cgiHtmlEscape(buffer.data());
  }
}

void Guard(const std::string& text) {
  // Three headers separated by newlines.
  const size_t first = text.find('\n');
  const size_t second = first == std::string::npos ? std::string::npos : text.find('\n', first + 1);
  if (second == std::string::npos) return;
  const std::string origin = text.substr(0, first);
  const std::string referer = text.substr(first + 1, second - first - 1);
  const std::string host = text.substr(second + 1);
  const int verdict = cgiSameOriginCheck(origin.c_str(), referer.c_str(), host.c_str());
  Check(verdict == 0 || verdict == 1);
  // Without either header nothing is refused.
  Check(cgiSameOriginCheck(nullptr, nullptr, host.c_str()) == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* sink = std::fopen("/dev/null", "w");
  if (sink == nullptr || size == 0 || size > kCgiMaxInputBytes) return 0;
  cgiOut = sink;
  const char* text = reinterpret_cast<const char*>(data) + 1;
  const size_t length = size - 1;
  cgiFormClear();
  switch (data[0] % 3) {
    case 0:
      (void)cgiParseUrlEncoded(text, length);
      break;
    case 1: {
      const std::string input(text, length);
      const size_t lineEnd = input.find('\n');
      if (lineEnd == std::string::npos) return 0;
      const std::string contentType = input.substr(0, lineEnd);
      (void)cgiParseMultipart(text + lineEnd + 1, length - lineEnd - 1, contentType.c_str());
      break;
    }
    default:
      Guard(std::string(text, length));
      return 0;
  }
  ReadBackFields();
  cgiFormClear();
  return 0;
}
