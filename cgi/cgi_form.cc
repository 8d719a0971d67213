/*
 * Turns one request's form input into a process-wide list of name and value pairs and answers
 * lookups from it, along with small writers for the response. The request method and content type
 * select the URL-encoded or the multipart parser, and both parsers store through AddField. Lookups
 * scan the list from the front and copy values out, so callers never hold pointers into it. Input
 * has to be read before the first lookup, and a new read starts by dropping the old fields.
 */
#include "cgi_form.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

FILE* cgiOut = stdout;

namespace {

struct FormField {
  std::string name;
  std::string value;
};

// Pointers returned by FindField point into this vector, so they stay valid only until the next
// AddField or cgiFormClear.
std::vector<FormField> g_fields;

// The value 0 to 15, or -1 for any other character, which Unescape uses to tell a real escape from
// a plain '%'.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Values travel on as C texts, so a decoded NUL ends them here rather than
// silently later.
void CutAtNul(std::string* text) {
  const size_t nul = text->find('\0');
  if (nul != std::string::npos) text->resize(nul);
}

// '+' is a blank and %XX a byte; a '%' without two hex digits stays as it is.
std::string Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
      // "%4a" gives 4 * 16 + 10 = 74, the letter 'J'; the two digits are then skipped, so a
      // decoded '%' is not decoded a second time.
      out.push_back(static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  CutAtNul(&out);
  return out;
}

// Multipart names and values arrive here undecoded, so the cut at NUL is needed here as well as in
// Unescape. A name that is empty, or becomes empty through the cut, drops the whole field.
void AddField(std::string name, std::string value) {
  CutAtNul(&name);
  CutAtNul(&value);
  if (name.empty()) return;
  g_fields.push_back({std::move(name), std::move(value)});
}

const FormField* FindField(const char* name) {
  if (name == nullptr) return nullptr;
  for (const FormField& field : g_fields) {
    if (field.name == name) return &field;
  }
  return nullptr;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The sizes are compared first because views carry no terminating NUL: strncasecmp then stays
// within both texts, and a mere prefix does not match.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The media type of a Content-Type value, without its parameters.
std::string_view MediaType(std::string_view contentType) { return Trim(contentType.substr(0, contentType.find(';'))); }

// The value of parameter `key` of a header value such as
// `form-data; name="user"` or `multipart/form-data; boundary=xyz`: quoted
// (up to the closing quote) or a bare token. Absent: false.
bool HeaderParameter(std::string_view header, std::string_view key, std::string* value) {
  size_t pos = header.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = Trim(header.substr(pos + 1));
    const size_t equals = rest.find('=');
    const size_t semicolon = rest.find(';');
    // The '=' has to come before the next ';', or a parameter without a value would borrow its
    // neighbour's. In "form-data; x; name=a" the first round sees "x; name=a" with ';' at 1 and
    // '=' at 7, skips it, and the next round finds name.
    if (equals != std::string_view::npos && (semicolon == std::string_view::npos || equals < semicolon) &&
        EqualsNoCase(Trim(rest.substr(0, equals)), key)) {
      std::string_view raw = Trim(rest.substr(equals + 1));
      if (!raw.empty() && raw.front() == '"') {
        raw.remove_prefix(1);
        const size_t quote = raw.find('"');
        if (quote == std::string_view::npos) return false;
        value->assign(raw.substr(0, quote));
      } else {
        value->assign(Trim(raw.substr(0, raw.find(';'))));
      }
      return true;
    }
    const size_t next = header.find(';', pos + 1);
    pos = next;
  }
  return false;
}

// One part's header block (without the blank line): the field name from its
// Content-Disposition, unless the part is a file, which the page never reads.
bool PartFieldName(std::string_view headers, std::string* name) {
  while (!headers.empty()) {
    const size_t end = headers.find("\r\n");
    const std::string_view line = headers.substr(0, end);
    // The last header line has no line end of its own, so a failed search means that this line is
    // the final one.
    headers = end == std::string_view::npos ? std::string_view() : headers.substr(end + 2);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !EqualsNoCase(Trim(line.substr(0, colon)), "Content-Disposition")) continue;
    const std::string_view disposition = line.substr(colon + 1);
    // The first Content-Disposition line decides for the part; later lines are not looked at.
    if (!EqualsNoCase(MediaType(disposition), "form-data")) return false;
    std::string fileName;
    if (HeaderParameter(disposition, "filename", &fileName)) return false;
    return HeaderParameter(disposition, "name", name);
  }
  return false;
}

// A missing or empty length counts as 0. Only digits are let through to strtoull, which would
// otherwise accept leading blanks and a sign and turn "-1" into a huge number.
bool ParseContentLength(const char* text, size_t* length) {
  if (text == nullptr || *text == '\0') {
    *length = 0;
    return true;
  }
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  // strtoull sets errno on overflow but does not reset it on success, so an old value would refuse
  // a good length.
  errno = 0;
  const unsigned long long value = std::strtoull(text, nullptr, 10);
  if (errno != 0 || value > kCgiMaxInputBytes) return false;
  *length = static_cast<size_t>(value);
  return true;
}

// Exactly `length` bytes of the body; a short body is refused.
bool ReadBody(FILE* in, size_t length, std::string* body) {
  // Allocates the full announced length at once, so the caller has ParseContentLength bound it
  // first.
  body->resize(length);
  size_t done = 0;
  while (done < length) {
    const size_t n = std::fread(body->data() + done, 1, length - done, in);
    if (n == 0) return false;
    done += n;
  }
  return true;
}

}  // namespace

int cgiParseUrlEncoded(const char* data, size_t size) {
  const std::string_view input(data, size);
  size_t start = 0;
  // With "a=1&b" (size 5) start goes 0, 4, 6: when no '&' is left, end is the size and start
  // passes it, which ends the loop. Empty pairs, as in "a=1&&b=2", are skipped.
  while (start <= input.size()) {
    size_t end = input.find('&', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view pair = input.substr(start, end - start);
    if (!pair.empty()) {
      // Splitting comes before decoding, so an escaped separator stays data: "a=b%3Dc" gives the
      // value "b=c". Later '=' signs also belong to the value.
      const size_t equals = pair.find('=');
      if (equals == std::string_view::npos) {
        AddField(Unescape(pair), std::string());
      } else {
        AddField(Unescape(pair.substr(0, equals)), Unescape(pair.substr(equals + 1)));
      }
    }
    start = end + 1;
  }
  return 0;
}

int cgiParseMultipart(const char* data, size_t size, const char* contentType) {
  std::string boundary;
  if (contentType == nullptr || !HeaderParameter(contentType, "boundary", &boundary) || boundary.empty()) return -1;
  const std::string_view input(data, size);
  const std::string delimiter = "--" + boundary;
  // The line end before a delimiter belongs to the delimiter, not to the content of the part. Only
  // a delimiter at the very start of the body may lack it.
  const std::string innerDelimiter = "\r\n" + delimiter;

  // The first delimiter opens the body (a preamble before it is allowed).
  size_t pos;
  if (input.substr(0, delimiter.size()) == delimiter) {
    pos = delimiter.size();
  } else {
    pos = input.find(innerDelimiter);
    if (pos == std::string_view::npos) return -1;
    pos += innerDelimiter.size();
  }
  for (;;) {
    // After a delimiter: "--" closes the body, otherwise a line end opens a part.
    if (input.substr(pos, 2) == "--") return 0;
    const size_t lineEnd = input.find("\r\n", pos);
    if (lineEnd == std::string_view::npos) return -1;
    const size_t headersStart = lineEnd + 2;
    // The search starts at the delimiter's own line end, so a part without headers, where a blank
    // line follows directly, is found too. headersEnd is then below headersStart, and the header
    // block is taken as empty.
    const size_t headersEnd = input.find("\r\n\r\n", headersStart - 2);
    if (headersEnd == std::string_view::npos) return -1;
    const size_t contentStart = headersEnd + 4;
    const size_t contentEnd = input.find(innerDelimiter, contentStart);
    // A part counts only when its closing delimiter arrived.
    if (contentEnd == std::string_view::npos) return -1;
    std::string name;
    const std::string_view headers =
        headersEnd > headersStart ? input.substr(headersStart, headersEnd - headersStart) : std::string_view();
    if (PartFieldName(headers, &name)) {
      AddField(std::move(name), std::string(input.substr(contentStart, contentEnd - contentStart)));
    }
    // Each closing delimiter also opens the next round, which checks whether "--" follows it.
    pos = contentEnd + innerDelimiter.size();
  }
}

int cgiReadFormInput(FILE* body) {
  cgiFormClear();
  const char* method = std::getenv("REQUEST_METHOD");
  if (method == nullptr) return 0;
  if (strcasecmp(method, "GET") == 0 || strcasecmp(method, "HEAD") == 0) {
    const char* query = std::getenv("QUERY_STRING");
    if (query == nullptr) return 0;
    const size_t length = std::strlen(query);
    if (length > kCgiMaxInputBytes) return -1;
    return cgiParseUrlEncoded(query, length);
  }
  if (strcasecmp(method, "POST") != 0) return 0;

  const char* contentType = std::getenv("CONTENT_TYPE");
  const std::string_view mediaType = contentType == nullptr ? std::string_view() : MediaType(contentType);
  const bool urlEncoded = EqualsNoCase(mediaType, "application/x-www-form-urlencoded");
  const bool multipart = EqualsNoCase(mediaType, "multipart/form-data");
  // Other content types return before the body is read.
  if (!urlEncoded && !multipart) return 0;

  size_t length = 0;
  std::string input;
  if (!ParseContentLength(std::getenv("CONTENT_LENGTH"), &length) || !ReadBody(body, length, &input)) return -1;
  const int result = urlEncoded ? cgiParseUrlEncoded(input.data(), input.size())
                                : cgiParseMultipart(input.data(), input.size(), contentType);
  // The multipart parser keeps the parts it completed before failing, so they are dropped here to
  // leave a refused request without fields.
  if (result != 0) cgiFormClear();
  return result;
}

void cgiFormClear() { g_fields.clear(); }

// The size counts line ends that cgiFormStringNoNewlines leaves out, so a buffer of this size is
// large enough for it: "a\r\nb" reports 5, while the copy needs 3.
int cgiFormStringSpaceNeeded(const char* name, int* size) {
  const FormField* field = FindField(name);
  if (field == nullptr || size == nullptr) return cgiFormNotFound;
  *size = static_cast<int>(field->value.size() + 1);
  return cgiFormSuccess;
}

int cgiFormStringNoNewlines(const char* name, char* result, int size) {
  const FormField* field = FindField(name);
  if (field == nullptr) return cgiFormNotFound;
  if (result == nullptr || size <= 0) return cgiFormTruncated;
  const size_t room = static_cast<size_t>(size) - 1;
  size_t out = 0;
  bool truncated = false;
  for (const char c : field->value) {
    if (c == '\r' || c == '\n') continue;
    // Checked after line ends are skipped, so those alone never count as truncation: "ab\r\n" fits
    // a buffer of 3.
    if (out == room) {
      truncated = true;
      break;
    }
    result[out++] = c;
  }
  // Terminated before the result is chosen, so a truncated or empty copy is still a valid C text.
  result[out] = '\0';
  if (truncated) return cgiFormTruncated;
  return out == 0 ? cgiFormEmpty : cgiFormSuccess;
}

// The empty line ends the response headers, so this has to be written before any of the reply
// text.
void cgiHeaderContentType(const char* type) { std::fprintf(cgiOut, "Content-type: %s\r\n\r\n", type); }

int cgiHtmlEscape(const char* text) {
  for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
    switch (*p) {
      case '&':
        std::fputs("&amp;", cgiOut);
        break;
      case '<':
        std::fputs("&lt;", cgiOut);
        break;
      case '>':
        std::fputs("&gt;", cgiOut);
        break;
      default:
        std::fputc(*p, cgiOut);
    }
  }
  return cgiFormSuccess;
}
