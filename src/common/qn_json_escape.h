#pragma once
// Escapes a text for use between double quotes in a JSON text assembled by
// hand (the control port's replies have a fixed byte layout, so they are not
// built by a JSON writer).

#include <string>
#include <string_view>

std::string JsonEscape(std::string_view text);
