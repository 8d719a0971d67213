// frontpad: sends one request to the NAS button, LED and buzzer driver and
// reports its result. One run opens the device node, issues exactly one
// ioctl (its argument passed by value), closes the node and exits with the
// result. Usage errors end in the help text with status 0.

#include <fcntl.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Turns a command line into one driver request. parse_words fills an Invocation from options, a
// command name and numbers; lookup_command finds the command's row in command_table, and that row
// then decides how many arguments are required, how pack_argument joins them into one integer and
// how run_command reports the result. main checks the command and the argument count before the
// device is opened, and the help text is printed from the same table.
constexpr char kDefaultDevice[] = "/dev/btncpy";
// Overrides the default node (before any -d), so tests can hand in a fake.
constexpr char kDeviceVariable[] = "QUARNEL_BTNCPY_DEVICE";

// No request may be 0, because that value marks the end of command_table.
enum : int {
  BTNCPY_IOC_SET_NUM = 0x6701,
  LED_SET_CTL_IOC_NUM = 0x6702,
  LED_GET_CTL_IOC_NUM = 0x6703,
  BUZ_SET_CTL_IOC_NUM = 0x6704,
  SPR_HD0_IOC_NUM = 0x6705,
  GPOUT_BLK_QUERY_IOC_NUM = 0x6706,
  BTN_POWER_ENABLE = 0x6707,
  BTN_RESET_ENABLE = 0x6708,
  BUTTON_TEST_IN_IOC_NUM = 0x6709,
  BUTTON_TEST_OUT_IOC_NUM = 0x670a,
  WOL_ICO_ENABLE = 0x6716,
  POWER_RESUME_SET = 0x6720,
  POWER_RESUME_CLR = 0x6721,
};

// arg_count is the exact number of words the command takes. prints_result marks commands whose
// ioctl result is a value to show, not a verdict of success or failure.
struct ioctl_command {
  int request;
  int arg_count;
  int prints_result;
  const char* name;
  const char* help;
};

// The row with request 0 must stay last, since both loops over the table stop there. Row order
// only affects the help text.
const ioctl_command command_table[] = {
    {BTNCPY_IOC_SET_NUM, 1, 0, "BTNCPY_IOC_SET_NUM",
     "pid\n\t\tSet the pid of the btncpy daemon. A signal 10 is send when the copy button is pressed shortly,"
     "\n\t\ta signal 12 is send when the button is pressed long. (In both cases at release of the button."},
    {LED_SET_CTL_IOC_NUM, 3, 0, "LED_SET_CTL_IOC_NUM",
     "index color state\n\t\tSet led. (index < 16, color < 4, state < 4)"},
    {LED_GET_CTL_IOC_NUM, 1, 1, "LED_GET_CTL_IOC_NUM", "index\n\t\tGet led status"},
    {BUZ_SET_CTL_IOC_NUM, 3, 0, "BUZ_SET_CTL_IOC_NUM",
     "time freq state\n\t\tSet buzzer state (time < 32, freq < 16, state < 4)"},
    {BUTTON_TEST_IN_IOC_NUM, 2, 0, "BUTTON_TEST_IN_IOC_NUM",
     "pid button\n\t\tSend signal 10 to pid when button is pressed (0 reset, 1 copy, 2 power)"
     "\n\t\tNote: this resets the 'BTNCPY_IOC_SET_NUM' pid"},
    {BUTTON_TEST_OUT_IOC_NUM, 0, 0, "BUTTON_TEST_OUT_IOC_NUM", "\n\t\tResets 'BUTTON_TEST_OUT_IOC_NUM'"},
    {SPR_HD0_IOC_NUM, 1, 0, "SPR_HD0_IOC_NUM", "arg\n\t\t?"},
    {GPOUT_BLK_QUERY_IOC_NUM, 1, 1, "GPOUT_BLK_QUERY_IOC_NUM", "arg\n\t\t?"},
    {BTN_POWER_ENABLE, 1, 0, "BTN_POWER_ENABLE", "0|1\n\t\tDis- or enable power button?"},
    {BTN_RESET_ENABLE, 1, 0, "BTN_RESET_ENABLE", "0|1\n\t\tDis- or enable reset button?"},
    {WOL_ICO_ENABLE, 1, 0, "WOL_ICO_ENABLE", "0|1\n\t\tDis- or enable wol on shutdown."},
    {POWER_RESUME_SET, 0, 0, "POWER_RESUME_SET", "\n\t\tSet in low power mode?"},
    {POWER_RESUME_CLR, 0, 0, "POWER_RESUME_CLR", "\n\t\tRelease from low power mode?"},
    {0, 0, 0, nullptr, nullptr},
};

// Must be at least 3, as pack_argument reads the first three slots whatever the command is.
constexpr int kStoredArgs = 4;

// arg_count counts every argument word, even those beyond the stored ones. Unused slots stay 0, so
// a command without arguments passes 0 to the driver.
struct Invocation {
  std::string device;
  int quiet = 0;
  const ioctl_command* command = nullptr;
  int arg_count = 0;
  int args[kStoredArgs] = {};
};

// Never returns; callers depend on that, for example main, which uses run.command right after its
// null check.
[[noreturn]] void show_help() {
  std::printf("A tool to control the /dev/btncpy device on a Kavro nas.\n");
  std::printf("version 1.1 (2015-11-02)\n");
  std::printf("\n");
  std::printf("Usage: frontpad <options> command <args>\n");
  std::printf("Commands:\n");
  for (const ioctl_command* row = command_table; row->request != 0; ++row) {
    std::printf("\t%s %s\n", row->name, row->help);
  }
  std::printf("Options:\n");
  std::printf("\t-d <devicenode>: Alternate device node to use.\n");
  std::printf("\t\tBy default /dev/btncpy. Should be /dev/gpio on a MBX8xx\n");
  std::printf("\t-q: Quiet mode.\n");
  std::printf("\t-v: Print version and exit.\n");
  std::printf("\t-h: This page.\n");
  std::printf("\n");
  std::printf("Note: not all devices support all commands\n");
  std::exit(0);
}

// Any row whose name begins with the word (any case); a second match makes
// the word ambiguous.
const ioctl_command* lookup_command(const char* word) {
  const size_t length = std::strlen(word);
  // With length 0 strncasecmp would match every row.
  if (length == 0) return nullptr;
  const ioctl_command* found = nullptr;
  for (const ioctl_command* row = command_table; row->request != 0; ++row) {
    if (strncasecmp(row->name, word, length) != 0) continue;
    // The scan goes on after a match to find a second one: "led_s" picks one row, while "led" fits
    // both LED rows and is refused. An exact match gets no preference, so a name that is the
    // beginning of another could not be selected.
    if (found != nullptr) {
      std::printf("Ambiguous command %s\n", word);
      return nullptr;
    }
    found = row;
  }
  if (found == nullptr) std::printf("Unrecognized command %s\n", word);
  return found;
}

// Packed in unsigned arithmetic: atoi gives any int, and shifting a large
// signed value is undefined.
unsigned long pack_argument(const Invocation& run) {
  const unsigned a0 = static_cast<unsigned>(run.args[0]);
  const unsigned a1 = static_cast<unsigned>(run.args[1]);
  const unsigned a2 = static_cast<unsigned>(run.args[2]);
  switch (run.command->request) {
    case LED_SET_CTL_IOC_NUM:
      // State is in bits 0-1, color in bits 2-3 and index in bits 4-7: 5 2 1 gives 80 + 8 + 1 =
      // 89. Larger values lose their upper bits instead of spilling into a neighbour.
      return ((a0 << 4) & 0xffu) | ((a1 & 3u) << 2) | (a2 & 3u);
    case BUZ_SET_CTL_IOC_NUM:
      // State is in bits 0-1, freq in bits 2-5 and time in bits 6-10: 10 3 1 gives 640 + 12 + 1 =
      // 653.
      return ((a0 & 0x1fu) << 6) | ((a1 & 0xfu) << 2) | (a2 & 3u);
    case BUTTON_TEST_IN_IOC_NUM:
      // The button takes the low three bits and the pid the rest: pid 1000 with button 2 gives
      // 8002.
      return (a0 << 3) | (a1 & 7u);
    default:
      return a0;
  }
}

// Looks only at the letter after the dash, so options cannot be combined. `next` points at the
// following word, and `consumed` tells the caller to skip it when it was used as a value.
void parse_option(const char* word, char** next, Invocation* run, int* consumed) {
  switch (word[1]) {
    case 'd':
      if (next[0] == nullptr) {
        std::printf("-d needs an argument\n");
        show_help();
      }
      run->device = next[0];
      *consumed = 1;
      return;
    case 'q':
      run->quiet = 1;
      return;
    case 'v':
      std::printf("1.1 (2015-11-02)\n");
      std::exit(0);
    case 'h':
    case '?':
      show_help();
    default:
      std::printf("Unknown option %c\n", word[1]);
      show_help();
  }
}

void parse_words(char** words, Invocation* run) {
  for (int i = 0; words[i] != nullptr; ++i) {
    const char* word = words[i];
    // Checked before anything else, so options may also stand after the command or between its
    // arguments. A negative number is therefore taken as an option.
    if (word[0] == '-') {
      int consumed = 0;
      parse_option(word, &words[i + 1], run, &consumed);
      i += consumed;
    } else if (run->command == nullptr) {
      run->command = lookup_command(word);
      if (run->command == nullptr) show_help();
    } else {
      if (run->arg_count >= run->command->arg_count) {
        std::printf("%s doesn't take %d args\n", run->command->name, run->arg_count + 1);
      }
      // Surplus words are counted but not stored, which keeps the write inside the array; main
      // then refuses the run because the count differs. atoi turns a word that is no number into
      // 0.
      if (run->arg_count < kStoredArgs) run->args[run->arg_count] = std::atoi(word);
      ++run->arg_count;
    }
  }
}

int run_command(const Invocation& run) {
  const int fd = open(run.device.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    if (!run.quiet) std::printf("Cannot open %s. Error %d\n", run.device.c_str(), fd);
    return fd;
  }
  const int result = ioctl(fd, static_cast<unsigned long>(run.command->request), pack_argument(run));
  close(fd);
  if (run.command->prints_result) {
    if (!run.quiet) std::printf("Return value is %d\n", result);
    return result;
  }
  if (result == 0) {
    if (!run.quiet) std::printf("Succeeded\n");
  } else if (!run.quiet) {
    std::printf("Failed. Error %d\n", result);
  }
  // main returns this as the exit status, of which the system keeps the low 8 bits: -1 is seen as
  // 255.
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  Invocation run;
  const char* device = std::getenv(kDeviceVariable);
  // An empty variable counts as unset. The choice is made before parsing, so a later -d replaces
  // it.
  run.device = device != nullptr && *device != '\0' ? device : kDefaultDevice;
  // With argc 0, argv[0] is already the terminating null, and argv + 1 would point past it.
  parse_words(argc > 0 ? argv + 1 : argv, &run);
  if (run.command == nullptr) show_help();
  if (run.arg_count != run.command->arg_count) {
    std::printf("%s needs %d arguments\n", run.command->name, run.command->arg_count);
    show_help();
  }
  return run_command(run);
}
