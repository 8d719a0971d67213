#pragma once
// The single-instance lock: a pid file "<lock folder>/<name>.pid" holding the
// owner's process id. A holder counts as alive only while that process runs
// with a first argument that contains the name. Called from a program's main
// thread at start-up and at its end; the lock folder may be set from any
// thread (it is guarded).
//
// Lock files are outside input: an empty, garbage, oversized, directory,
// FIFO or symlink lock file is unreadable evidence and never blocks a start.
// Symlinks are never followed, so a planted link cannot make qn_lock write
// through it.

#include <string>

// The folder of the lock files unless the programs' settings name another.
inline constexpr const char* kQNDefaultLockFolder = "/var/run";

// The folder of the lock files; default kQNDefaultLockFolder. Set by the
// programs' settings before the first lock call (tests point it at a
// temporary folder).
void qn_set_lock_folder(const std::string& folder);
std::string qn_lock_folder();

// Selects the texts of the helper programs for qn_unlock: no DEBUG line and
// the warning "Quarnel lock file already deleted?".
void qn_set_lock_helper_messages(bool helper);

// 1 when a live process holds the lock (and for a null name), 0 otherwise,
// including every failure to read the evidence (one WARN line).
[[nodiscard]] int qn_check_lock(const char* name);

// Writes the own pid into the lock file, replacing any file there. 0 on
// success, 1 on failure. It does not look at the holder: call qn_check_lock
// first.
[[nodiscard]] int qn_lock(const char* name);

// Removes the lock file. 0 on success, 1 for a null name or a file that
// cannot be removed.
int qn_unlock(const char* name);
