/*
 * Takes one converter through initialize, enable, a database event, disable and stop, and judges
 * it by its enabled flag and the captured log lines, where a count tells a repeated call from a
 * real change.
 */
#include <gtest/gtest.h>

#include "library/qn_file_path_converter_service.h"
#include "support/log_capture.h"

namespace {

TEST(FilePathConverterService, DoesNothingButLog) {
  QNFilePathConverterService converter(nullptr);
  qn_test::LogCapture log;
  EXPECT_TRUE(converter.Initialize());
  EXPECT_TRUE(log.Contains("FilePathConverterService initializing."));
  EXPECT_TRUE(log.Contains("[bool QNFilePathConverterService::Initialize()] ENTER"));
  EXPECT_FALSE(converter.enabled());
  converter.setEnabled(true);
  EXPECT_TRUE(converter.enabled());
  converter.setEnabled(true);
  converter.onEvent(kQNEventSourceDatabase, kQNNotifInsert);
  converter.setEnabled(false);
  EXPECT_FALSE(converter.enabled());
  converter.Stop();
  std::size_t stops = 0;
  std::size_t refreshes = 0;
  for (const std::string& line : log.Lines()) {
    // The level must open the line, so the message logged at another level is not counted; one
    // Stop without a thread gives exactly one such error.
    stops +=
        line.find("ERROR:") == 0 && line.find("FilePathConverter service thread not running.") != std::string::npos;
    refreshes += line.find("[void QNFilePathConverterService::refresh()] ENTER") != std::string::npos;
  }
  EXPECT_EQ(stops, 1u);
  // Once for the switch to enabled, once for the event; the second
  // setEnabled(true) changed nothing.
  EXPECT_EQ(refreshes, 2u);
}

}  // namespace
