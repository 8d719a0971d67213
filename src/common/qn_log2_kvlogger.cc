/*
 * The start and end lines go through DoLog too, so creating and destroying the sink each try to
 * spawn a child.
 */
#include "common/qn_log2_kvlogger.h"

#include "common/qn_spawn.h"

QNLog2Kvlogger::QNLog2Kvlogger() { DoLog("Log started!"); }

QNLog2Kvlogger::~QNLog2Kvlogger() { DoLog("Log ended!"); }

void QNLog2Kvlogger::DoLog(const std::string& piece) {
  const pid_t pid =
      qn_spawn({"kvlogger", "-s", std::to_string(s_), "-p", std::to_string(p_), "-f", std::to_string(f_), piece}, true);
  if (pid > 0) {
    qn_wait_child(pid);
  }
}
