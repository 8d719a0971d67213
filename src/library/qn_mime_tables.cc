#include "library/qn_mime_tables.h"

#include <cctype>
#include <cstring>
#include <vector>

#include "common/qn_method_scope_logger.h"
#include "common/qn_unique_file.h"
#include "common/qn_utils.h"

namespace {

// Lines are read in chunks of at most this many bytes minus one; the token
// scan never looks past it.
constexpr int kLineBufferSize = 128;

std::string Lowered(std::string text) {
  to_lower(text);
  return text;
}

// Calls onLine for every line of the stream. A chunk that fills the buffer
// (127 characters, newline included) starts an over-long line: it is dropped
// together with every following chunk up to and including the first shorter
// one, so the table never sees half a line.
template <typename OnLine>
void ForEachLine(FILE* stream, OnLine onLine) {
  char buffer[kLineBufferSize];
  bool dropping = false;
  while (!std::feof(stream)) {
    if (std::fgets(buffer, sizeof buffer, stream) == nullptr) {
      if (std::ferror(stream)) {
        return;
      }
      continue;
    }
    const std::size_t length = std::strlen(buffer);
    if (length == kLineBufferSize - 1) {
      dropping = true;
      continue;
    }
    if (dropping) {
      dropping = false;
      continue;
    }
    onLine(buffer);
  }
}

std::vector<std::string> LoweredTokens(const char* line) {
  std::vector<std::string> tokens;
  int pos = 0;
  while (true) {
    pos = QNMimeTables::SkipWhitespace(line, pos, kLineBufferSize);
    if (pos >= kLineBufferSize || line[pos] == '\0') {
      return tokens;
    }
    const int end = QNMimeTables::SkipNonWhitespace(line, pos, kLineBufferSize);
    tokens.push_back(Lowered(std::string(line + pos, static_cast<std::size_t>(end - pos))));
    pos = end;
  }
}

QNLibraryTypes SectionType(const std::string& header) {
  if (header == kQNStrLibraryTypeDocuments) return kQNLibraryTypeDocuments;
  if (header == kQNStrLibraryTypeMusics) return kQNLibraryTypeMusic;
  if (header == kQNStrLibraryTypePictures) return kQNLibraryTypePictures;
  if (header == kQNStrLibraryTypeVideos) return kQNLibraryTypeVideos;
  return kQNLibraryTypeNone;
}

}  // namespace

void QNMimeTables::LoadMimeFiles(const std::string& typesPath, const std::string& mappingsPath) {
  if (const QNUniqueFile types = QNOpenFileForReading(typesPath)) {
    LoadMimeTypes(types.get());
  }
  if (const QNUniqueFile mappings = QNOpenFileForReading(mappingsPath)) {
    LoadMimeMappings(mappings.get());
  }
}

void QNMimeTables::LoadMimeTypes(FILE* stream) {
  QN_METHOD_SCOPE();
  ForEachLine(stream, [this](const char* line) {
    const std::vector<std::string> tokens = LoweredTokens(line);
    if (tokens.empty() || tokens.front().front() == '#') {
      return;
    }
    const std::string& mime = tokens.front();
    for (std::size_t i = 1; i < tokens.size() && tokens[i].front() != '#'; ++i) {
      extension_to_mime_[StringHash64(tokens[i])] = mime;
    }
  });
}

void QNMimeTables::LoadMimeMappings(FILE* stream) {
  QN_METHOD_SCOPE();
  // The section carries over from line to line; before the first known
  // header, and under an unknown one, MIME types are ignored.
  QNLibraryTypes current = kQNLibraryTypeNone;
  ForEachLine(stream, [this, &current](const char* line) {
    for (const std::string& token : LoweredTokens(line)) {
      if (token.front() == '[' && token.back() == ']') {
        current = SectionType(token);
      } else if (current != kQNLibraryTypeNone) {
        mime_to_library_type_[StringHash64(token)] = current;
      }
    }
  });
}

std::string QNMimeTables::MimeTypeFromExtension(const std::string& extension) const {
  const auto found = extension_to_mime_.find(StringHash64(Lowered(extension)));
  return found == extension_to_mime_.end() ? std::string() : found->second;
}

QNLibraryTypes QNMimeTables::LibTypeFromMimeType(const std::string& mime) const {
  if (mime.empty()) {
    return kQNLibraryTypeNone;
  }
  const auto found = mime_to_library_type_.find(StringHash64(Lowered(mime)));
  return found == mime_to_library_type_.end() ? kQNLibraryTypeNone : found->second;
}

QNLibraryTypes QNMimeTables::LibTypeFromPath(const std::string& path) const {
  const std::size_t dot = path.rfind('.');
  const std::string extension = dot == std::string::npos ? path : path.substr(dot + 1);
  if (extension.empty()) {
    return kQNLibraryTypeNone;
  }
  return LibTypeFromMimeType(MimeTypeFromExtension(extension));
}

int QNMimeTables::SkipWhitespace(const char* text, int pos, int limit) {
  while (pos < limit && text[pos] != '\0' && std::isspace(static_cast<unsigned char>(text[pos]))) {
    ++pos;
  }
  return pos;
}

int QNMimeTables::SkipNonWhitespace(const char* text, int pos, int limit) {
  while (pos < limit && text[pos] != '\0' && !std::isspace(static_cast<unsigned char>(text[pos]))) {
    ++pos;
  }
  return pos;
}
