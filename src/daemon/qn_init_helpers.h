#pragma once
// Start-up of the helper programs, called once by the daemon's entry on its
// main thread before any service exists: the helper registry and
// quarnel_mediainfo, which runs until the daemon ends. quarnel_gd is started
// later by the thumbnail job stack with the level and folder kept here.

#include <filesystem>
#include <string>

#include "library/qn_helper_process_timing.h"

// The log level and log folder every helper program is started with (an
// empty folder: no "-o"). Set by initHelpers before any other thread runs and
// only read afterwards.
extern int HelperProcesseslogLevel;
extern std::filesystem::path HelperProcesseslogFilePath;

// Registers a new QNHelperProcessesManager under "QNHelperProcessesManager"
// and adds a QNMediaInfoClient under "quarnel_mediainfo", which starts it from
// the resolved helper folder. A helper that cannot be started is logged by the
// registry and the daemon goes on without it. The helper log folder is the
// folder of logFilePath when it names one that exists.
void initHelpers(int logLevel, std::string logFilePath);

// The waits on helper programs: the settings' values when QNPreferences is
// registered, the defaults before that (quarnel_mediainfo starts before the
// settings are read). The thumbnail job stack builds quarnel_gd's client
// with it.
QNHelperProcessTiming HelperProcessTiming();
