#pragma once
// One answer of quarnel_mediainfo: the media fields of a file and the file
// extension the helper reported. Its rowid, path, libType and mdTaken stay
// empty; the metadata extractor copies the media fields it needs.

#include <string>

#include "library/qn_resource_metadata.h"

class QNMediaInfoCommandResult : public QNResourceMetadata {
 public:
  QNMediaInfoCommandResult() = default;

  std::string extension;
};
