/*
 * Pieces go out at the given priority, always through "%s", so percent signs in them stay literal.
 */
#include "common/qn_log2_syslog.h"

#include <syslog.h>

QNLog2Syslog::QNLog2Syslog(int priority) : priority_(priority) { syslog(LOG_NOTICE, "%s", "Log started!\n"); }

QNLog2Syslog::~QNLog2Syslog() {
  syslog(LOG_NOTICE, "%s\n", "Log ended!");
  closelog();
}

void QNLog2Syslog::DoLog(const std::string& piece) { syslog(priority_, "%s", piece.c_str()); }
