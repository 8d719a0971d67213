#pragma once
// UTF-8 repair of outgoing text: the daemon's peers read its JSON as UTF-8,
// while names from the disk may hold any bytes.

#include <string>

// The text with every invalid UTF-8 sequence replaced by U+FFFD (one
// replacement per invalid sequence). Valid text comes back unchanged; a text
// handed over (moved) is then returned without a copy.
std::string convert_to_utf8(std::string text);
