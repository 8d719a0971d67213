#pragma once
// The extension tables of the thumbnail provider: which file extensions
// (lower case, without the dot) are pictures, sounds, videos and documents.
// Constant data, read from any thread.

#include <array>

extern const std::array<const char*, 368> unsupported_ext_img_format;
extern const std::array<const char*, 452> unsuported_ext_audio_format;
extern const std::array<const char*, 319> unsuported_ext_video_format;
extern const std::array<const char*, 7> unsuported_ext_document_format;
