// frontpad as a process. Its device requests go to the stand-in driver
// (tests/fakes/btncpy_fake), which logs each request with its by-value
// argument and answers with a scripted result.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "piped_process.h"
#include "support/temp_dir.h"

namespace {

const std::string kFrontpad = std::string(QN_BIN_DIR) + "/frontpad";

// Compared as a whole with the program's output, so a change to any character of the help, tabs
// included, has to be made here too.
const std::string kHelp =
    "A tool to control the /dev/btncpy device on a Kavro nas.\n"
    "version 1.1 (2015-11-02)\n"
    "\n"
    "Usage: frontpad <options> command <args>\n"
    "Commands:\n"
    "\tBTNCPY_IOC_SET_NUM pid\n"
    "\t\tSet the pid of the btncpy daemon. A signal 10 is send when the copy button is pressed shortly,\n"
    "\t\ta signal 12 is send when the button is pressed long. (In both cases at release of the button.\n"
    "\tLED_SET_CTL_IOC_NUM index color state\n"
    "\t\tSet led. (index < 16, color < 4, state < 4)\n"
    "\tLED_GET_CTL_IOC_NUM index\n"
    "\t\tGet led status\n"
    "\tBUZ_SET_CTL_IOC_NUM time freq state\n"
    "\t\tSet buzzer state (time < 32, freq < 16, state < 4)\n"
    "\tBUTTON_TEST_IN_IOC_NUM pid button\n"
    "\t\tSend signal 10 to pid when button is pressed (0 reset, 1 copy, 2 power)\n"
    "\t\tNote: this resets the 'BTNCPY_IOC_SET_NUM' pid\n"
    "\tBUTTON_TEST_OUT_IOC_NUM \n"
    "\t\tResets 'BUTTON_TEST_OUT_IOC_NUM'\n"
    "\tSPR_HD0_IOC_NUM arg\n"
    "\t\t?\n"
    "\tGPOUT_BLK_QUERY_IOC_NUM arg\n"
    "\t\t?\n"
    "\tBTN_POWER_ENABLE 0|1\n"
    "\t\tDis- or enable power button?\n"
    "\tBTN_RESET_ENABLE 0|1\n"
    "\t\tDis- or enable reset button?\n"
    "\tWOL_ICO_ENABLE 0|1\n"
    "\t\tDis- or enable wol on shutdown.\n"
    "\tPOWER_RESUME_SET \n"
    "\t\tSet in low power mode?\n"
    "\tPOWER_RESUME_CLR \n"
    "\t\tRelease from low power mode?\n"
    "Options:\n"
    "\t-d <devicenode>: Alternate device node to use.\n"
    "\t\tBy default /dev/btncpy. Should be /dev/gpio on a MBX8xx\n"
    "\t-q: Quiet mode.\n"
    "\t-v: Print version and exit.\n"
    "\t-h: This page.\n"
    "\n"
    "Note: not all devices support all commands\n";

class FrontpadTest : public ::testing::Test {
 protected:
  // The device node is an empty plain file. It has to exist before frontpad runs, because a
  // missing node already fails at the open. dir_ is a member, so it is ready when this body runs.
  FrontpadTest() { qn_test::WriteFile(device(), ""); }

  std::string device() const { return (dir_ / "btncpy").string(); }
  std::string log() const { return (dir_ / "requests.log").string(); }
  // A log that was never created reads as an empty string, so a test can check for "no request"
  // without caring whether the file exists.
  std::string Requests() const {
    std::error_code ec;
    return std::filesystem::exists(log(), ec) ? qn_test::ReadFile(log()) : "";
  }

  // frontpad under the stand-in driver, which answers `results`
  // ("0x6703=3") on the device file named by the environment.
  qn_test::PipedRun Run(const std::vector<std::string>& args, const std::vector<std::string>& results = {}) {
    std::vector<std::string> argv = {std::string(QN_FAKES_DIR) + "/btncpy_fake", device(), log()};
    argv.insert(argv.end(), results.begin(), results.end());
    argv.push_back("--");
    argv.push_back(kFrontpad);
    argv.insert(argv.end(), args.begin(), args.end());
    return qn_test::RunPiped({argv, {{"QUARNEL_BTNCPY_DEVICE", device()}}, std::nullopt, std::nullopt});
  }

  // GoogleTest builds a new fixture for each test and each parameter, so the log starts out absent
  // and holds the requests of that test alone.
  qn_test::TempDir dir_;
};

// One faulty or help-seeking command line, and the complaints expected ahead of the help text; an
// empty string means the help comes alone.
struct UsageCase {
  std::vector<std::string> args;
  std::string before_help;
};

class FrontpadUsageTest : public FrontpadTest, public ::testing::WithParamInterface<UsageCase> {};

// Every usage error ends in the help text with status 0, and no request.
TEST_P(FrontpadUsageTest, PrintsTheLinesThenTheHelp) {
  const qn_test::PipedRun run = Run(GetParam().args);
  // Stops here if the program did not end in time; the exit code would then be -1 and the output
  // possibly cut short.
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, GetParam().before_help + kHelp);
  EXPECT_EQ(Requests(), "");
}

// Names match in either case and may be shortened: "LED" fits both LED_SET and LED_GET and is
// ambiguous, while "led_get" is not. Each surplus argument gets its own line before the final
// count, so six arguments to a command that takes one give five lines, for 2 to 6. "-quiet" alone
// does not silence the help.
INSTANTIATE_TEST_SUITE_P(
    Words, FrontpadUsageTest,
    ::testing::Values(UsageCase{{}, ""}, UsageCase{{"-h"}, ""}, UsageCase{{"-?", "led_get", "1"}, ""},
                      UsageCase{{"-quiet"}, ""}, UsageCase{{"LED", "1"}, "Ambiguous command LED\n"},
                      UsageCase{{"blink", "1"}, "Unrecognized command blink\n"},
                      UsageCase{{"LED_SET_CTL_IOC_NUM", "1", "2"}, "LED_SET_CTL_IOC_NUM needs 3 arguments\n"},
                      UsageCase{{"BTN_POWER_ENABLE", "1", "0"},
                                "BTN_POWER_ENABLE doesn't take 2 args\nBTN_POWER_ENABLE needs 1 arguments\n"},
                      UsageCase{{"led_get", "1", "2", "3", "4", "5", "6"},
                                "LED_GET_CTL_IOC_NUM doesn't take 2 args\nLED_GET_CTL_IOC_NUM doesn't take 3 args\n"
                                "LED_GET_CTL_IOC_NUM doesn't take 4 args\nLED_GET_CTL_IOC_NUM doesn't take 5 args\n"
                                "LED_GET_CTL_IOC_NUM doesn't take 6 args\nLED_GET_CTL_IOC_NUM needs 1 arguments\n"},
                      // A negative number is an option word, never an argument.
                      UsageCase{{"led_get", "-1"}, "Unknown option 1\n"},
                      UsageCase{{"led_get", "1", "-d"}, "-d needs an argument\n"},
                      UsageCase{{"power_resume_set", "1"},
                                "POWER_RESUME_SET doesn't take 1 args\nPOWER_RESUME_SET needs 0 arguments\n"}));

TEST_F(FrontpadTest, VersionEndsAtOnce) {
  // Neither the unknown command nor the unknown option after -v is reported, which shows that
  // parsing stops at -v.
  const qn_test::PipedRun run = Run({"-v", "nonsense", "-x"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "1.1 (2015-11-02)\n");
}

// One command line with the scripted answers, written as request=result, and what must follow from
// them: the logged request, the printed line and the exit status.
struct RequestCase {
  std::vector<std::string> args;
  std::vector<std::string> results;
  std::string request;  // as the stand-in logs it
  std::string out;
  // Only the low eight bits of an exit status reach the parent, so a result of -1 is seen as 255,
  // while 3 stays 3.
  int status;
};

class FrontpadRequestTest : public FrontpadTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(FrontpadRequestTest, SendsOnePackedRequest) {
  const qn_test::PipedRun run = Run(GetParam().args, GetParam().results);
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.out, GetParam().out);
  EXPECT_EQ(run.exit_code, GetParam().status);
  // The whole log is compared, so a second request, or one with a different argument, fails the
  // test.
  EXPECT_EQ(Requests(), GetParam().request + "\n");
}

// The arguments are packed into one number. For "led_set 5 2 1" that is 5<<4 | 2<<2 | 1 = 0x59.
// For "button_test_in 1234 1" it is 1234<<3 | 1 = 0x2691; with 2147483647 the bits shifted past 32
// are lost, leaving 0xfffffff9. For the buzzer 31, 15 and 3 fill fields of 5, 4 and 2 bits, eleven
// ones or 0x7ff. Commands that return a value print it even when it is -1, whereas the others
// print Succeeded or Failed.
INSTANTIATE_TEST_SUITE_P(
    Commands, FrontpadRequestTest,
    ::testing::Values(RequestCase{{"led_set", "5", "2", "1"}, {}, "0x6702 0x59", "Succeeded\n", 0},
                      // The index is masked to its byte after the shift: 16 wraps to 0.
                      RequestCase{{"LED_SET", "16", "0", "0"}, {}, "0x6702 0x0", "Succeeded\n", 0},
                      RequestCase{{"led_set", "2147483647", "3", "7"}, {}, "0x6702 0xff", "Succeeded\n", 0},
                      RequestCase{{"buz", "31", "15", "3"}, {}, "0x6704 0x7ff", "Succeeded\n", 0},
                      RequestCase{{"button_test_in", "1234", "1"}, {}, "0x6709 0x2691", "Succeeded\n", 0},
                      RequestCase{{"button_test_in", "2147483647", "9"}, {}, "0x6709 0xfffffff9", "Succeeded\n", 0},
                      RequestCase{{"btncpy", "4321"}, {}, "0x6701 0x10e1", "Succeeded\n", 0},
                      RequestCase{{"POWER_RESUME_SET"}, {}, "0x6720 0x0", "Succeeded\n", 0},
                      RequestCase{{"button_test_out"}, {}, "0x670a 0x0", "Succeeded\n", 0},
                      RequestCase{{"wol", "1"}, {}, "0x6716 0x1", "Succeeded\n", 0},
                      RequestCase{{"led_get", "1"}, {"0x6703=3"}, "0x6703 0x1", "Return value is 3\n", 3},
                      RequestCase{{"gpout", "7"}, {"0x6706=0"}, "0x6706 0x7", "Return value is 0\n", 0},
                      RequestCase{{"btn_power", "1"}, {"0x6707=-1"}, "0x6707 0x1", "Failed. Error -1\n", 255},
                      RequestCase{{"gpout", "7"}, {"0x6706=-1"}, "0x6706 0x7", "Return value is -1\n", 255},
                      // Quiet before or after the command silences only the result line.
                      RequestCase{{"-q", "led_get", "1"}, {"0x6703=3"}, "0x6703 0x1", "", 3},
                      RequestCase{{"led_set", "1", "1", "1", "-quiet"}, {}, "0x6702 0x15", "", 0}));

TEST_F(FrontpadTest, DeviceOptionAndMissingDevice) {
  const std::string other = (dir_ / "gpio").string();
  qn_test::WriteFile(other, "");
  // The stand-in answers on the default file only, so the request on
  // another node fails the way a file without the driver does.
  qn_test::PipedRun run = Run({"-d", other, "led_get", "1"}, {"0x6703=3"});
  EXPECT_EQ(run.out, "Return value is -1\n");
  // The empty log confirms that -d took effect: on the default file the same command would have
  // been logged and answered with 3.
  EXPECT_EQ(Requests(), "");

  // Here the open itself fails, so the message names the path and no result line follows. The exit
  // status is 255, from -1.
  const std::string missing = (dir_ / "missing").string();
  run = Run({"-d", missing, "led_get", "1"});
  EXPECT_EQ(run.out, "Cannot open " + missing + ". Error -1\n");
  EXPECT_EQ(run.exit_code, 255);
  // Quiet mode hides the open failure as well, which leaves the exit status as the sole sign of
  // it.
  run = Run({"-q", "-d", missing, "led_get", "1"});
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.exit_code, 255);
}

}  // namespace
