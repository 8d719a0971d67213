#pragma once
// The small CGI layer of adminpage: it reads the request's form input once
// (the query string of a GET, or the body of a POST in URL-encoded or
// multipart form), keeps every field in arrival order, and offers the few
// cgic-style operations the page uses: field lookup, the response header and
// HTML escaping on the response stream. Single-threaded by design: a CGI run
// is one request in one process, so the field store is process-wide state.
//
// Guarantees: no input is read past kCgiMaxInputBytes; input over that bound,
// or a body shorter than its CONTENT_LENGTH, gives no fields at all; a value
// is a C text (it ends at a decoded NUL byte); only the first field of a name
// is ever returned.

#include <cstddef>
#include <cstdio>

enum CgiFormResult {
  cgiFormSuccess = 0,
  cgiFormTruncated = 1,
  cgiFormEmpty = 3,
  cgiFormNotFound = 4,
};

// The response stream (standard output unless a test or fuzz run sets it).
extern FILE* cgiOut;

// Form fields are tiny; anything bigger is not a request of the admin page.
constexpr size_t kCgiMaxInputBytes = 64 * 1024;

// Reads REQUEST_METHOD, QUERY_STRING, CONTENT_TYPE and CONTENT_LENGTH from the
// environment and the body from `body`, replacing the fields held so far.
// Returns 0, or -1 when the input was refused (no fields are kept then). No
// REQUEST_METHOD, or a method or content type other than the ones above,
// gives no fields and 0.
int cgiReadFormInput(FILE* body);

// The two form encodings, appending to the fields held so far. A multipart
// body needs the boundary parameter of `contentType`. Both return 0, or -1
// when the input is malformed past what they can use (fields parsed before
// that point are kept).
int cgiParseUrlEncoded(const char* data, size_t size);
int cgiParseMultipart(const char* data, size_t size, const char* contentType);

// Drops every field held.
void cgiFormClear();

// For the first field called `name`: *size = its value's length + 1.
int cgiFormStringSpaceNeeded(const char* name, int* size);

// Copies the first value of `name` into result (at most size - 1 bytes and a
// NUL), leaving out every carriage return and line feed. cgiFormEmpty when
// nothing is left, cgiFormTruncated when the buffer was too small.
int cgiFormStringNoNewlines(const char* name, char* result, int size);

// Writes "Content-type: " + type and an empty line to cgiOut.
void cgiHeaderContentType(const char* type);

// Writes text to cgiOut with &, < and > as &amp;, &lt; and &gt;.
int cgiHtmlEscape(const char* text);
