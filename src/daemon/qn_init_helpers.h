#pragma once
// Start-up of the helper programs. initHelpers runs once on the daemon's main
// thread before any service exists: the helper registry and the level and
// folder every helper program is started with. quarnel_mediainfo, which runs
// until the daemon ends, is started once the settings are loaded, so that it
// runs with their waits and CPU limit from its first start; quarnel_gd is
// started later by the thumbnail job stack.

#include <filesystem>
#include <string>

#include "library/qn_helper_process_timing.h"

// The log level and log folder every helper program is started with (an
// empty folder: no "-o"). Set by initHelpers before any other thread runs and
// only read afterwards.
extern int HelperProcesseslogLevel;
extern std::filesystem::path HelperProcesseslogFilePath;

// Registers a new QNHelperProcessesManager under "QNHelperProcessesManager".
// The helper log folder is the folder of logFilePath when it names one that
// exists.
void initHelpers(int logLevel, std::string logFilePath);

// Adds a QNMediaInfoClient under "quarnel_mediainfo" to the registered helper
// registry, which starts it from the resolved helper folder. A helper that
// cannot be started is logged by the registry and the daemon goes on without
// it.
void StartMediaInfoHelper(const QNHelperProcessTiming& timing);
