// The method trace lines and the stopwatch text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "common/qn_method_scope_logger.h"
#include "common/qn_timer.h"
#include "support/log_capture.h"

// Outside the anonymous namespace, whose pretty name differs between compilers.
int MethodTraceProbe(bool early) {
  // Whatever the macro sets up has to last until the function returns, so both return paths end in
  // the second trace line.
  QN_METHOD_SCOPE();
  if (early) return 1;
  return 2;
}

namespace {

TEST(MethodScopeLogger, WritesOneEnterAndOneLeaveLineAtDebugAlsoOnEarlyReturn) {
  for (bool early : {true, false}) {
    // Level 3 lets DEBUG lines through. The capture is made anew in each pass, so the lines of the
    // first call don't count towards the second.
    qn_test::LogCapture log(3);
    MethodTraceProbe(early);
    const auto lines = log.Lines();
    // This has to be an ASSERT, because the checks below index lines[0] and lines[1].
    ASSERT_EQ(lines.size(), 2u) << log.Text();
    const std::regex enter(R"(DEBUG:\[[^\]]+\] \[[^\]]+\] \[int MethodTraceProbe\(bool\)\] ENTER)");
    const std::regex leave(R"(DEBUG:\[[^\]]+\] \[[^\]]+\] \[int MethodTraceProbe\(bool\)\] LEAVE)");
    EXPECT_TRUE(std::regex_match(lines[0], enter)) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], leave)) << lines[1];
  }
}

TEST(MethodScopeLogger, ExtraTextFollowsInParentheses) {
  qn_test::LogCapture log(3);
  { QNMethodScopeLogger scope("void QNDaemon::Stop()", "restart"); }
  // The inner braces have already destroyed the scope object here, so its closing line is in the
  // log too.
  EXPECT_TRUE(log.Contains("[void QNDaemon::Stop() (restart)] ENTER\n"));
  EXPECT_TRUE(log.Contains("[void QNDaemon::Stop() (restart)] LEAVE\n"));
}

TEST(MethodScopeLogger, WritesNothingBelowDebug) {
  qn_test::LogCapture log(2);
  MethodTraceProbe(false);
  EXPECT_EQ(log.Text(), "");
}

TEST(Timer, DifferenceBorrowsASecondFromNegativeMicroseconds) {
  // From 10.9 s to 11.1 s the plain differences are 1 second and -800000 microseconds; borrowing
  // one second gives 0 and 200000.
  const timeval difference = QNTimer::Difference({10, 900000}, {11, 100000});
  EXPECT_EQ(difference.tv_sec, 0);
  EXPECT_EQ(difference.tv_usec, 200000);
  EXPECT_EQ(QNTimer::Format(difference), "0.200000 s\n");
  EXPECT_EQ(QNTimer::Format({1, 500000}), "1.500000 s\n");
  EXPECT_EQ(QNTimer::Format(QNTimer::Difference({5, 250000}, {5, 250000})), "0.000000 s\n");
}

TEST(Timer, LaterReadingsMeasureFromTheSameStart) {
  QNTimer timer;
  const std::string first = timer.get_duration();
  const std::string second = timer.get_duration();
  EXPECT_TRUE(std::regex_match(first, std::regex(R"(\d+\.\d{6} s\n)"))) << first;
  // Equality is allowed, since two quick readings can print the same six decimals.
  EXPECT_GE(std::strtod(second.c_str(), nullptr), std::strtod(first.c_str(), nullptr));
}

}  // namespace
