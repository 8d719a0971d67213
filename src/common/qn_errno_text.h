#pragma once
// The text of an errno value for log lines.

#include <string>

// The system's message for the error number. Unlike strerror, safe to call
// from several threads at once.
std::string ErrnoText(int error);
