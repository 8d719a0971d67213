// The admin page's form input on arbitrary bytes: URL-encoded and multipart
// bodies, and the guard on Origin, Referer, Host and Sec-Fetch-Site. The
// first byte picks the encoding; for multipart the first line is the
// Content-Type. Checks that every field read back is a C text without line
// breaks that fits the space the layer said it needs.
#include <algorithm>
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

// Up to five lines: Origin, Referer, Host, Sec-Fetch-Site and the machine's
// own name; a missing line is a header not sent.
void Guard(const std::string& text) {
  std::string lines[5];
  bool present[5] = {};
  size_t start = 0;
  for (int i = 0; i < 5 && start <= text.size(); ++i) {
    const size_t end = std::min(text.find('\n', start), text.size());
    lines[i] = text.substr(start, end - start);
    present[i] = true;
    start = end + 1;
  }
  auto header = [&](int i) { return present[i] ? lines[i].c_str() : nullptr; };
  const int verdict = cgiSameOriginCheck(header(0), header(1), header(2));
  Check(verdict == 0 || verdict == 1);
  // Without either header nothing is refused.
  Check(cgiSameOriginCheck(nullptr, nullptr, header(2)) == 1);

  const cgiRequestHeaders headers{header(2), header(0), header(1), header(3)};
  const int readOnly = cgiRequestAllowed(&headers, 0, header(4));
  const int changing = cgiRequestAllowed(&headers, 1, header(4));
  Check(readOnly == 0 || readOnly == 1);
  Check(changing == 0 || changing == 1);
  // Whatever may change the daemon's state may also read it.
  Check(changing <= readOnly);
  Check(!readOnly || cgiHostIsOwn(header(2), header(4)) == 1);
  Check(!readOnly || verdict == 1);
  const cgiRequestHeaders crossSite{header(2), header(0), header(1), "cross-site"};
  Check(cgiRequestAllowed(&crossSite, 0, header(4)) == 0);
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
