#pragma once
// Small shared helpers: resource ids, uuids, string and path helpers, folder
// creation and the CPU limiter of the helper programs. No state of their own;
// all are reentrant and callable from any thread.

#include <sys/time.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// fnv_32a_str of the text (up to its first NUL) from the FNV offset basis,
// widened to 64 bits (high half 0). Keys of the MIME tables.
std::uint64_t StringHash64(const std::string& text);

// The resource id of the file with these st_dev and st_ino numbers: the
// 64-bit FNV-1a of the text "<device>&<inode>" (both decimal), keeping its top
// 53 bits. 53 bits make collisions unlikely in any real library, keep ids
// positive in SQLite's signed column and exact in every JSON parser. The only
// place ids are made; stored ids depend on it never changing.
std::uint64_t MakeResourceIdFrom(std::uint64_t device, std::uint64_t inode);

// A new random uuid: 36 upper-case characters, 8-4-4-4-12 with hyphens.
std::string GenerateGUID();

// The fields of text between delimiters, as getline would read them: an empty
// text gives none, a trailing delimiter adds no empty field, two delimiters in
// a row give an empty field.
std::vector<std::string> split(const std::string& text, char delimiter);

// The decimal number at the start of a text, as strtol reads it: blanks
// skipped, an optional "+" or "-", then at least one digit; what follows is
// ignored ("2009-05-01" gives 2009). Empty when the text does not begin with
// a number or the number does not fit.
std::optional<long long> LeadingNumber(const std::string& text);

// A duration of zero or more as the timeval of select and SO_RCVTIMEO.
timeval ToTimeval(std::chrono::milliseconds duration);

// Lower-cases every byte in place (C locale rules).
void to_lower(std::string& text);

// True when the last path component (the text after the last '/') begins with
// '.'; false for an empty text and a text ending in '/'.
bool is_dotted(std::string path);

// Expands a leading "./" to the working directory and a leading "~/" to the
// home directory (HOME, else the password database); any other text comes
// back unchanged.
std::string expand_path(const std::string& path);

// Creates the folder with every missing parent. True only when the folder
// itself was created; it then gets mode 0777 (root folders are NAS shares),
// while created parents keep the process's default. False, changing nothing,
// when it already exists; false with one ERROR line on a file-system error.
[[nodiscard]] bool create_folder(const std::string& path);

// Starts "cpulimit -p <pid> -l <limit>" on a helper program just started,
// with the limit of the settings for "quarnel_gd" (thumbnails) or
// "quarnel_mediainfo" (metadata); 0 and 100 mean no limit. The program is
// $QUARNEL_HELPER_PROCESSES_PATH/cpulimit, or "cpulimit" in the working
// directory when the variable is unset. The limiter runs detached (double
// fork, reaped at once), so it leaves no zombie; the call returns once it was
// started, and every failure is one ERROR line: it never ends the process.
void set_process_limit(const std::string& processName, pid_t pid);
