/*
 * Tests the log from the buffered stream out to its sinks. Text collects in a fixed-size buffer,
 * which hands it in pieces to the sinks added to it, at each flush or when it is full. The first
 * tests watch those pieces with a recording sink, then come the line format, the level filter and
 * the time stamp. The last part covers the real sinks: the rotating file, with its names and
 * permissions, and the kvlogger command, replaced by a recording script on PATH.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <thread>

#include "common/qn_log2_file.h"
#include "common/qn_log2_kvlogger.h"
#include "common/qn_logger.h"
#include "support/log_capture.h"
#include "support/process_status.h"
#include "support/scoped_environment_variable.h"
#include "support/temp_dir.h"
#include "support/working_directory.h"

namespace {

// Records every piece it is handed, as the buffer hands them.
class PieceSink : public QNLog {
 public:
  // Empty pieces are recorded as well, which is how the tests can see a flush that had nothing
  // left to deliver.
  void DoLog(const std::string& piece) override { pieces.push_back(piece); }
  std::vector<std::string> pieces;
};

struct BufferWithSink {
  // The buffer gets a shared pointer to the sink and the struct keeps one too, so a test can read
  // the pieces while the stream is in use.
  BufferWithSink() : stream(QNMakeLogStream(128)), sink(std::make_shared<PieceSink>()) {
    stream->buffer().AddLogger(sink);
  }
  std::shared_ptr<QNLogStream> stream;
  std::shared_ptr<PieceSink> sink;
};

TEST(LogBuffer, LineShorterThanBufferArrivesAsOnePieceAtFlush) {
  BufferWithSink b;
  *b.stream << "hello";
  EXPECT_TRUE(b.sink->pieces.empty()) << "nothing may reach the sinks before a flush";
  *b.stream << std::endl;
  // std::endl adds the line feed and then flushes, so both writes arrive together as one piece.
  ASSERT_EQ(b.sink->pieces.size(), 1u);
  EXPECT_EQ(b.sink->pieces[0], "hello\n");
}

TEST(LogBuffer, FullBufferIsDeliveredAs129CharactersThenAnEmptyFlush) {
  BufferWithSink b;
  // The 128 characters fill the buffer; the line feed no longer fits, goes into one spare byte and
  // leaves with them as a piece of 129. The flush that follows finds the buffer empty and still
  // calls the sink.
  QNWriteLogText(*b.stream, std::string(128, 'x') + "\n");
  ASSERT_EQ(b.sink->pieces.size(), 2u);
  EXPECT_EQ(b.sink->pieces[0], std::string(128, 'x') + "\n");
  EXPECT_EQ(b.sink->pieces[1], "");
}

TEST(LogBuffer, LongLineArrivesInPiecesOf129AndTheRest) {
  BufferWithSink b;
  // 301 characters in all: two full pieces of 129 and a rest of 43.
  const std::string line = std::string(300, 'y') + "\n";
  QNWriteLogText(*b.stream, line);
  ASSERT_EQ(b.sink->pieces.size(), 3u);
  EXPECT_EQ(b.sink->pieces[0].size(), 129u);
  EXPECT_EQ(b.sink->pieces[1].size(), 129u);
  EXPECT_EQ(b.sink->pieces[0] + b.sink->pieces[1] + b.sink->pieces[2], line);
}

TEST(LogBuffer, SinksAreCalledInTheOrderAdded) {
  auto stream = QNMakeLogStream(128);
  std::vector<std::string> order;
  struct Named : QNLog {
    // The sink writes into the test's own vector through this pointer, so the two share one list
    // that shows the order of calls.
    Named(std::vector<std::string>* o, std::string n) : order(o), name(std::move(n)) {}
    void DoLog(const std::string&) override { order->push_back(name); }
    std::vector<std::string>* order;
    std::string name;
  };
  stream->buffer().AddLogger(std::make_shared<Named>(&order, "first"));
  stream->buffer().AddLogger(std::make_shared<Named>(&order, "second"));
  // A line this short leaves in one flush, so each sink is called once.
  QNWriteLogText(*stream, "x\n");
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
}

TEST(LogBuffer, LinesOfManyThreadsNeverInterleave) {
  qn_test::LogCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value, because the loop goes on changing t while the
    // threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        QN_LOG_INFO("thread " << t << " line " << i << " " << std::string(150, char('a' + t)));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The back-reference asks for the same letter 149 more times, 150 in all, so a single character
  // from another thread breaks the match.
  const std::regex whole(R"(INFO: \[[0-9a-f]+\] \[[0-9.: ]+\] thread ([0-7]) line \d+ ([a-h])\2{149})");
  const auto lines = capture.Lines();
  // The count catches lines that were lost or joined, which the pattern alone would not show.
  ASSERT_EQ(lines.size(), 8u * 200u);
  for (const auto& line : lines) {
    ASSERT_TRUE(std::regex_match(line, whole)) << line;
  }
}

// Out of memory for the piece to hand on, the buffer drops it and starts
// over inside itself: the next line arrives whole, and neither the dropped
// piece nor anything past the buffer's end ever reaches a sink. The allocation fails for real, under an
// address-space limit in a child process (a sanitizer's allocator ends the
// process instead of failing one allocation, so it is left out there).
TEST(LogBuffer, APieceWithoutMemoryIsDroppedAndTheNextLineArrivesWhole) {
#if defined(QN_SANITIZED_UNDER_TEST) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator does not fail an allocation under an address-space limit";
#endif
  // 32 MiB is well above the 8 MiB of room left under the limit below, so copying a full piece
  // cannot succeed.
  constexpr unsigned kSize = 32u << 20;
  // The address-space limit applies to a whole process; in a child it cannot disturb the other
  // tests.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The stream, the sink and the long text are all allocated before the limit is set, so only
    // the copy made for the sinks runs short.
    auto stream = QNMakeLogStream(kSize);
    auto sink = std::make_shared<PieceSink>();
    stream->buffer().AddLogger(sink);
    // The buffer and its spare byte full: a piece of kSize + 1 to copy.
    const std::string full(kSize + 1, 'x');
    rlimit before{};
    ::getrlimit(RLIMIT_AS, &before);
    // VmSize is in kilobytes and is read after the large allocations, so it includes them. The
    // limit is that size plus 8 MiB, turned into bytes.
    const long sizeKb = qn_test::StatusValue(::getpid(), "VmSize");
    // Only the soft limit is lowered. The hard limit keeps its old value, so the child can raise
    // the soft one again afterwards.
    const rlimit tight{static_cast<rlim_t>(sizeKb + 8 * 1024) * 1024, before.rlim_max};
    ::setrlimit(RLIMIT_AS, &tight);
    // The failed allocation may or may not surface here as an exception; the test accepts both and
    // judges only what reached the sink.
    try {
      QNWriteLogText(*stream, full);
    } catch (const std::exception&) {
    }
    ::setrlimit(RLIMIT_AS, &before);
    QNWriteLogText(*stream, "after\n");
    // Nothing of the dropped line comes out later, and nothing longer than
    // the buffer.
    bool whole = !sink->pieces.empty() && sink->pieces.back() == "after\n";
    // The dropped text is nothing but 'x' and "after" has none, so a single 'x' in a piece means
    // that old content came through.
    for (const auto& piece : sink->pieces) {
      whole = whole && piece.size() <= kSize + 1 && piece.find('x') == std::string::npos;
    }
    ::_exit(whole ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child reports its verdict as its exit code. WIFEXITED comes first, so a crash by a signal
  // counts as a failure too.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(LogLine, HasTokenThreadIdTimeAndText) {
  qn_test::LogCapture capture;
  QN_LOG_WARN("disk " << 42 << " is full");
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::regex form(R"(WARN: \[([0-9a-f]+)\] \[\d{4}\.\d{2}\.\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] disk 42 is full)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(lines[0], match, form)) << lines[0];
  // The line is written on this thread, so the hexadecimal id read back in base 16 must equal the
  // thread's own.
  EXPECT_EQ(std::stoul(match[1].str(), nullptr, 16), static_cast<unsigned long>(pthread_self()));
}

struct LevelCase {
  // Each level adds one kind of line: 0 errors, 1 warnings, 2 info, 3 debug. At -1 nothing is
  // written.
  int level;
  bool error, warn, info, debug;
};

class LogLevel : public ::testing::TestWithParam<LevelCase> {};

TEST_P(LogLevel, WritesOnlyLinesAtOrBelowTheLevelAndFormatsNothingElse) {
  const auto c = GetParam();
  qn_test::LogCapture capture(c.level);
  int formatted = 0;
  // Each call leaves a trace in the counter, so the test can tell whether a macro evaluated its
  // arguments.
  auto count = [&formatted] { return ++formatted; };
  QN_LOG_ERROR("e" << count());
  QN_LOG_WARN("w" << count());
  QN_LOG_INFO("i" << count());
  QN_LOG_DEBUG("d" << count());
  EXPECT_EQ(capture.Contains("ERROR:"), c.error);
  EXPECT_EQ(capture.Contains("WARN: "), c.warn);
  EXPECT_EQ(capture.Contains("INFO: "), c.info);
  EXPECT_EQ(capture.Contains("DEBUG:"), c.debug);
  // A suppressed line must not even build its text: at level 1 only the error and the warning are
  // formatted, which gives 2.
  EXPECT_EQ(formatted, int(c.error) + int(c.warn) + int(c.info) + int(c.debug));
}

INSTANTIATE_TEST_SUITE_P(Levels, LogLevel,
                         ::testing::Values(LevelCase{-1, false, false, false, false},
                                           LevelCase{0, true, false, false, false},
                                           LevelCase{1, true, true, false, false},
                                           LevelCase{2, true, true, true, false},
                                           LevelCase{3, true, true, true, true}));

TEST(LogTime, FieldsAreZeroPadded) {
  setenv("TZ", "UTC", 1);
  // tzset makes the C library take up the new TZ; the expected times below hold only in UTC.
  tzset();
  // 2026-03-07 09:05:01.042 UTC
  const timeval tv{1772874301, 42999};
  // Microseconds are cut to milliseconds and not rounded: 42999 gives 042, not 043.
  EXPECT_EQ(FormatLogTime(tv, true), "2026.03.07 09:05:01.042");
  EXPECT_EQ(FormatLogTime(tv, false), "09:05:01.042");
  const timeval five{1772874301, 5000};
  // The date, the time and the dot before the fraction take 20 characters, so the milliseconds
  // start at index 20; 5000 microseconds must read 005.
  EXPECT_EQ(FormatLogTime(five, true).substr(20), "005");
}

class FileSink : public ::testing::Test {
 protected:
  std::vector<std::string> Listing() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      names.push_back(entry.path().filename().string());
    }
    // A directory is listed in no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }
  qn_test::TempDir dir;
};

TEST_F(FileSink, RotatesIntoSixNumberedFilesNewestFirst) {
  const std::string path = (dir / "log.txt").string();
  {
    // The inner block destroys the sink before the files are read, because its closing "Log
    // ended!" line is checked too.
    QNLog2FILE sink(path, 1000);
    for (int i = 0; i < 80; ++i) {
      // Each line has 111 characters, so 80 lines make 8880 bytes, more than seven files of 1000
      // can hold; the oldest must have been dropped. Counting from 1000 keeps the numbers at four
      // digits, as firstNumber below expects.
      sink.DoLog("line " + std::to_string(1000 + i) + " " + std::string(100, '.') + "\n");
    }
  }
  EXPECT_EQ(Listing(), (std::vector<std::string>{"0log.txt", "1log.txt", "2log.txt", "3log.txt", "4log.txt", "5log.txt",
                                                 "log.txt"}));
  for (int i = 0; i <= 5; ++i) {
    EXPECT_LE(std::filesystem::file_size(dir / (std::to_string(i) + "log.txt")), 1000u) << i;
  }
  // Each older file holds earlier lines than the next newer one.
  auto firstNumber = [&](const std::string& name) {
    const auto text = qn_test::ReadFile(dir / name);
    const auto at = text.find("line ");
    // Five characters are skipped for "line " and the four digits after it are read; -1 stands for
    // a file without such a line.
    return at == std::string::npos ? -1 : std::stoi(text.substr(at + 5, 4));
  };
  for (int i = 0; i < 5; ++i) {
    // A lower prefix means a newer file, so its first line must carry the higher number.
    EXPECT_GT(firstNumber(std::to_string(i) + "log.txt"), firstNumber(std::to_string(i + 1) + "log.txt"));
  }
  EXPECT_GT(firstNumber("log.txt"), firstNumber("0log.txt"));
  EXPECT_NE(qn_test::ReadFile(dir / "log.txt").find("Log ended!\n"), std::string::npos);
}

TEST_F(FileSink, PathWithoutFolderRotatesInTheWorkingFolder) {
  // The sink gets a bare file name, so the working folder has to stay changed for as long as the
  // sink lives.
  const qn_test::ScopedWorkingDirectory inside(dir.path());
  {
    QNLog2FILE sink("quarnel.log", 100);
    // 61 characters a line against a maximum of 100 forces a rotation within the five lines.
    for (int i = 0; i < 5; ++i) sink.DoLog(std::string(60, 'z') + "\n");
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "0quarnel.log"));
  EXPECT_TRUE(std::filesystem::exists(dir / "quarnel.log"));
}

TEST_F(FileSink, UnopenablePathFallsBackToStandardErrorWithoutCrashing) {
  testing::internal::CaptureStderr();
  {
    // The folders do not exist, so the file cannot be opened. The maximum of 10 puts every line
    // over the limit, so the size limit is exceeded as well while there is no file.
    QNLog2FILE sink((dir / "missing" / "folder" / "x.log").string(), 10);
    for (int i = 0; i < 3; ++i) sink.DoLog("a line longer than the maximum size\n");
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Cannot open log file"), std::string::npos);
  EXPECT_NE(err.find("a line longer than the maximum size"), std::string::npos);
  // The sink must not create the missing folders either, so the listing stays empty.
  EXPECT_EQ(Listing(), std::vector<std::string>{});
}

// The mode a log file has once a sink opened it, from what was there before
// (0: nothing).
struct ModeCase {
  const char* what;
  mode_t before;
  mode_t after;
};

TEST_F(FileSink, LogFilesAreMadeAndKeptPrivateToOwnerAndGroup) {
  // A fixed mask makes the outcome independent of the caller's; with 022, a file made in the usual
  // way with 0666 would end up as 0644.
  const mode_t previousMask = ::umask(022);
  // For files that were already there, the result is the old mode cut down to the bits of 0640:
  // 0750 becomes 0640, and 0600 stays 0600 and is not widened.
  const std::vector<ModeCase> cases = {
      {"new file", 0, 0640},           {"readable by all", 0644, 0640},
      {"writable by all", 0666, 0640}, {"writable by the group", 0660, 0640},
      {"executable", 0750, 0640},      {"already private", 0600, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto live = dir / "live.log";
    const auto older = dir / "3live.log";
    // Both files are removed so that each case starts clean and does not inherit the mode of the
    // one before.
    std::filesystem::remove(live);
    std::filesystem::remove(older);
    if (c.before != 0) {
      qn_test::WriteFile(live, "earlier run\n");
      // The mode is set by chmod because the mask above would take bits away from a file's
      // creation mode, for example turning 0666 into 0644.
      ASSERT_EQ(::chmod(live.c_str(), c.before), 0);
      qn_test::WriteFile(older, "older run\n");
      ASSERT_EQ(::chmod(older.c_str(), c.before), 0);
    }
    {
      // One short line causes no rotation, so the older file beside the log must have been
      // narrowed by the opening alone.
      QNLog2FILE sink(live.string(), 1000);
      sink.DoLog("a line\n");
    }
    struct stat status {};
    ASSERT_EQ(::stat(live.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, c.after);
    if (c.before != 0) {
      ASSERT_EQ(::stat(older.c_str(), &status), 0);
      EXPECT_EQ(status.st_mode & 07777, c.after) << "an older log beside it";
    }
  }

  // The file a rotation starts is made as private as the first one.
  const auto rotating = dir / "rotating.log";
  {
    QNLog2FILE sink(rotating.string(), 100);
    // Four lines of 61 characters pass the maximum of 100, so the live file checked below was
    // started by a rotation.
    for (int i = 0; i < 4; ++i) sink.DoLog(std::string(60, 'r') + "\n");
  }
  for (const auto& name : {"rotating.log", "0rotating.log"}) {
    struct stat status {};
    ASSERT_EQ(::stat((dir / name).c_str(), &status), 0) << name;
    EXPECT_EQ(status.st_mode & 07777, 0640u) << name;
  }
  ::umask(previousMask);
}

TEST_F(FileSink, WhatIsNotARegularFileBesideTheLogKeepsItsMode) {
  // A fifo in place of an older log: opening it must not block, and only
  // regular files are narrowed.
  const auto fifo = dir / "1fifo.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // mkfifo is subject to the process mask, so the wide mode is set separately. It must still be
  // there afterwards.
  ASSERT_EQ(::chmod(fifo.c_str(), 0666), 0);
  { QNLog2FILE sink((dir / "fifo.log").string(), 1000); }
  struct stat status {};
  ASSERT_EQ(::stat(fifo.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0666u);
}

// A recording kvlogger stub first on PATH: each run appends its arguments,
// each ended by a NUL byte, and then a 0x01 byte that ends the run.
class KvloggerSink : public ::testing::Test {
 protected:
  void SetUp() override {
    record = (dir / "record").string();
    qn_test::WriteFile(dir / "bin" / "kvlogger",
                       "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$KV_RECORD\"; done\n"
                       "printf '\\001' >> \"$KV_RECORD\"\n");
    std::filesystem::permissions(dir / "bin" / "kvlogger", std::filesystem::perms::owner_all);
    // The stub's folder goes in front, so it is found before any real kvlogger, while the rest of
    // PATH stays usable.
    path.emplace("PATH", (dir / "bin").string() + ":" + getenv("PATH"));
    // The script learns from this variable where to write; it inherits it through the sink that
    // starts it.
    kv_record.emplace("KV_RECORD", record);
  }

  std::vector<std::vector<std::string>> Runs() const {
    // The list starts with one open run. A NUL closes an argument and a 0x01 closes the run and
    // opens the next, so the last entry is always an empty one and is removed at the end. "-s",
    // NUL, "1", NUL, 0x01 gives one run with two arguments.
    std::vector<std::vector<std::string>> runs(1);
    std::string arg;
    for (char c : qn_test::ReadFile(record)) {
      if (c == '\0') {
        runs.back().push_back(arg);
        arg.clear();
      } else if (c == '\1') {
        runs.emplace_back();
      } else {
        arg += c;
      }
    }
    runs.pop_back();
    return runs;
  }

  qn_test::TempDir dir;
  std::string record;
  // The two variables are optional because their values are known only in SetUp. Members are
  // destroyed in reverse order, so the environment is restored before the folder goes.
  std::optional<qn_test::ScopedEnvironmentVariable> path;
  std::optional<qn_test::ScopedEnvironmentVariable> kv_record;
};

TEST_F(KvloggerSink, PassesThePieceAsOneUnchangedArgument) {
  auto stream = QNMakeLogStream(128);
  stream->buffer().AddLogger(std::make_shared<QNLog2Kvlogger>());
  // Quotes, a dollar sign, a semicolon and backquotes would all be changed if a shell read the
  // text; they must arrive exactly as written.
  QNWriteLogText(*stream, "a \"b\" $c;d `e` 'f'\n");
  const auto runs = Runs();
  // Two runs for one line: the sink runs the command once with "Log started!" before any piece.
  // Reading the record right away relies on each run having ended by the time the call returns.
  ASSERT_EQ(runs.size(), 2u);
  const std::vector<std::string> start{"-s", "1", "-p", "1", "-f", "1", "Log started!"};
  EXPECT_EQ(runs[0], start);
  const std::vector<std::string> piece{"-s", "1", "-p", "1", "-f", "1", "a \"b\" $c;d `e` 'f'\n"};
  EXPECT_EQ(runs[1], piece);
}

TEST_F(KvloggerSink, LineLongerThanTheBufferRunsTheCommandPerPiece) {
  auto stream = QNMakeLogStream(128);
  stream->buffer().AddLogger(std::make_shared<QNLog2Kvlogger>());
  QNWriteLogText(*stream, std::string(128, 'k') + "\n");
  const auto runs = Runs();
  // The start message, the full piece of 129 characters and the empty flush after it make three
  // runs.
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[1].back(), std::string(128, 'k') + "\n");
  EXPECT_EQ(runs[2].back(), "");
}

TEST_F(KvloggerSink, MissingCommandIsIgnored) {
  // The stub lies in the "bin" folder below this one, so a search of this folder alone finds no
  // command. The fixture's PATH comes back when the object goes.
  const qn_test::ScopedEnvironmentVariable nowhere("PATH", dir.str());  // no kvlogger here
  auto stream = QNMakeLogStream(128);
  stream->buffer().AddLogger(std::make_shared<QNLog2Kvlogger>());
  QNWriteLogText(*stream, "nobody hears this\n");
  EXPECT_FALSE(std::filesystem::exists(record));
}

}  // namespace
