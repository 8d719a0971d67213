// quarnel_mediainfo: the real program over its socket, and its helper object
// in-process for the cases the program cannot show (a missing library, two
// requests at once).

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json_parser.h"
#include "common/qn_json_type_string.h"
#include "common/qn_request_data.h"
#include "helpers/helper_program.h"
#include "helpers/picture_fixtures.h"
#include "helpers/qn_mediaInfo_helper.h"
#include "helpers/qn_media_info_library.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qn_helpers_test {
namespace {

namespace fs = std::filesystem;

std::string MediaInfoRequest(const fs::path& path) {
  // The daemon's request carries only the path.
  return "{\n    \"filePath\": \"" + path.string() + "\"\n}";
}

// Checks the reply holds the eleven fields, all strings; returns the parser.
std::unique_ptr<JSON::JSONParser> ParseFields(const std::string& reply);

// The text of one field of the reply ("<missing>" when it has none).
std::string Field(const std::unique_ptr<JSON::JSONParser>& fields, const char* name) {
  auto node = fields->node(name);
  return node ? node->stringValue : "<missing>";
}

std::unique_ptr<JSON::JSONParser> ParseFields(const std::string& reply) {
  auto parser = std::make_unique<JSON::JSONParser>();
  EXPECT_EQ(parser->parse(reply.data(), static_cast<unsigned>(reply.size())), JSON::JSONParser::kParseOk) << reply;
  EXPECT_EQ(parser->nodes().size(), QNMediaInfoHelper::kQNMediaInfoFields.size()) << reply;
  for (const char* field : QNMediaInfoHelper::kQNMediaInfoFields) {
    auto node = parser->node(field);
    EXPECT_TRUE(node && node->type == JSON::JSONNodeTypeString) << field;
  }
  return parser;
}

class MediaInfoProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(program_.StartAndWait()) << program_.Log();
    socket_ = program_.Connect();
    ASSERT_NE(socket_, nullptr);
  }

  std::string Ask(const std::string& request) {
    auto reply = Exchange(*socket_, request);
    EXPECT_TRUE(reply.has_value()) << program_.Log();
    return reply.value_or("");
  }

  qn_test::TempDir dir_;
  HelperProgram program_{dir_, "quarnel_mediainfo", QNProcessHelperSocket::kQNMediaInfoSocketName};
  std::shared_ptr<QNProcessHelperSocket> socket_;
};

TEST_F(MediaInfoProgramTest, AWavFileGivesElevenStringFields) {
  const fs::path path = dir_ / "tone.wav";
  qn_test::WriteFile(path, WavWithTitle("Quiet Tone"));
  auto fields = ParseFields(Ask(MediaInfoRequest(path)));
  EXPECT_EQ(Field(fields, "Title"), "Quiet Tone");
  EXPECT_EQ(Field(fields, "Duration"), "1000");
  EXPECT_EQ(Field(fields, "FileExtension"), "wav");
  EXPECT_EQ(Field(fields, "Album"), "");
}

TEST_F(MediaInfoProgramTest, AFileWithANonAsciiNameIsOpened) {
  const fs::path path = dir_ / "t\xC3\xABst \xE6\x97\xA5.wav";
  qn_test::WriteFile(path, WavWithTitle("Named"));
  auto fields = ParseFields(Ask(MediaInfoRequest(path)));
  EXPECT_EQ(Field(fields, "Title"), "Named");
}

TEST_F(MediaInfoProgramTest, RequestsWithoutAnOpenableFileGetAnObjectWithoutFields) {
  const std::string requests[] = {
      MediaInfoRequest(dir_ / "missing.wav"), MediaInfoRequest(dir_.path()), "{\"filePath\": \"\"}", "{}", "hello", ""};
  for (const std::string& request : requests) EXPECT_EQ(Ask(request), "{}") << request;
  EXPECT_NE(program_.Log().find("(QNHandleGetResources) invalid JSON input."), std::string::npos);
  // The connection still serves.
  const fs::path path = dir_ / "tone.wav";
  qn_test::WriteFile(path, WavWithTitle("After"));
  EXPECT_EQ(Field(ParseFields(Ask(MediaInfoRequest(path))), "Title"), "After");
}

// The library opens the path up to its NUL, while the text after it is
// what the daemon asked about: such a request is refused whole.
TEST_F(MediaInfoProgramTest, APathHoldingNulIsRefused) {
  const fs::path path = dir_ / "tone.wav";
  qn_test::WriteFile(path, WavWithTitle("Hidden"));
  // The request text holds the JSON escape of NUL.
  EXPECT_EQ(Ask(MediaInfoRequest(path.string() + "\\u0000.mp3")), "{}");
  EXPECT_NE(program_.Log().find("(QNHandleGetResources) invalid JSON input."), std::string::npos);
  EXPECT_EQ(Field(ParseFields(Ask(MediaInfoRequest(path))), "Title"), "Hidden");
}

TEST_F(MediaInfoProgramTest, SigtermEndsTheProgramWithStatusZero) {
  program_.Signal(SIGTERM);
  const auto status = program_.WaitExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  const std::string log = program_.Log();
  EXPECT_NE(log.find("Mediainfo helper process stopping(15)..."), std::string::npos);
  EXPECT_NE(log.find("Mediainfo helper process stoped"), std::string::npos);
  // Its time stamps carry no date; the thread id is written as a pointer.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\nINFO: \[0x[0-9a-f]+\] \[\d\d:\d\d:\d\d\.\d\d\d\] )"))) << log;
}

// The reply a new handle with the library's own defaults gives for the file
// (numbered neighbours probed, display texts written), made in-process the
// way the helper makes it. The defaults are set again: an in-process helper
// of another test may have changed them for the whole process.
std::string ReplyOfANewHandle(const fs::path& path) {
  QNMediaInfoLibrary library;
  library.Option("Internet", "No");
  library.Option("setlocale_LC_CTYPE", "C.UTF-8");
  library.Option("File_TestContinuousFileNames", "1");
  library.Option("ReadByHuman", "1");
  QNRequestData reply;
  if (library.Open(path.string()) == 1) {
    for (const char* field : QNMediaInfoHelper::kQNMediaInfoFields) {
      reply.AddField(field, std::make_shared<QNJsonTypeString>(library.GetGeneral(field)));
    }
    library.Close();
  }
  return reply.ToJsonString();
}

// The file-system paths a strace log names below the folder.
std::set<std::string> PathsNamedBelow(const fs::path& traceLog, const fs::path& folder) {
  std::set<std::string> paths;
  const std::string log = qn_test::ReadFile(traceLog);
  const std::string prefix = "\"" + folder.string() + "/";
  for (size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1)) {
    const size_t start = at + 1;
    paths.insert(log.substr(start, log.find('"', start) - start));
  }
  return paths;
}

// MediaInfoLib takes a file whose name ends in a number for one piece of a
// numbered sequence and probes the names after it; the helper asks about
// the one file only. The program runs under strace, which sees every
// file-system call whatever library function makes it.
TEST(MediaInfoProgram, ARequestTouchesOnlyTheFileItNamesAndItsReplyIsUnchanged) {
  const char* const strace = "/usr/bin/strace";
  if (::access(strace, X_OK) != 0) GTEST_SKIP() << "strace is not installed (scripts/setup installs it)";
  qn_test::TempDir dir;
  const fs::path media = dir / "media";
  for (const char* name : {"a.mp3", "a1.mp3", "a2.mp3", "a3.mp3"}) {
    qn_test::WriteFile(media / name, Mp3WithTags(std::string("Song ") + name, "Artist", 40));
  }
  for (const char* name : {"p.jpg", "p1.jpg", "p2.jpg", "p3.jpg"}) {
    qn_test::WriteFile(media / name, EncodeJpeg(SolidPicture(16, 16, kTopLeft).get()));
  }
  const fs::path traceLog = dir / "trace.log";
  HelperProgram program(dir, "quarnel_mediainfo", QNProcessHelperSocket::kQNMediaInfoSocketName);
  HelperProgram::Options options;
  options.wrapper = {strace, "-f", "-qq", "-e", "trace=%file", "-o", traceLog.string()};
  ASSERT_TRUE(program.StartAndWait(options)) << program.Log();
  auto socket = program.Connect();
  ASSERT_NE(socket, nullptr);

  for (const char* name : {"a1.mp3", "p1.jpg"}) {
    const auto reply = Exchange(*socket, MediaInfoRequest(media / name));
    ASSERT_TRUE(reply.has_value()) << program.Log();
    EXPECT_NE(*reply, "{}") << name;
    EXPECT_EQ(*reply, ReplyOfANewHandle(media / name));
  }
  EXPECT_EQ(Field(ParseFields(*Exchange(*socket, MediaInfoRequest(media / "a1.mp3"))), "Title"), "Song a1.mp3");
  // strace leaves its program running when it is itself signalled: end the
  // program (the socket's peer), and strace ends with it.
  ucred peer{};
  socklen_t size = sizeof(peer);
  ASSERT_EQ(::getsockopt(socket->m_sock(), SOL_SOCKET, SO_PEERCRED, &peer, &size), 0);
  socket->Close();
  ASSERT_GT(peer.pid, 0);
  ASSERT_EQ(::kill(peer.pid, SIGTERM), 0);
  ASSERT_TRUE(program.WaitExit().has_value());
  EXPECT_EQ(PathsNamedBelow(traceLog, media),
            (std::set<std::string>{(media / "a1.mp3").string(), (media / "p1.jpg").string()}));
}

// One program answers files of different kinds one after another, each
// right after a file of another kind, with the options it sets to save
// work: every reply is still the one a new handle with the library's
// defaults gives for that file alone.
TEST(MediaInfoProgram, EveryReplyOfALongRunIsTheOneANewHandleGives) {
  qn_test::TempDir dir;
  const fs::path media = dir / "media";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"tagged.mp3", Mp3WithTextFrames({{"TIT2", "A Title"},
                                        {"TPE1", "A Performer"},
                                        {"TALB", "An Album"},
                                        {"TPE2", "An Album Performer"},
                                        {"TRCK", "3/12"},
                                        {"TCON", "(17)"},
                                        {"TYER", "1999"},
                                        {"TDRL", "2001-02-03"}},
                                       60)},
      {"photo.jpg", EncodeJpeg(SolidPicture(24, 16, kTopLeft).get())},
      {"tone.wav", WavWithTitle("A Tone")},
      {"other.mp3", Mp3WithTextFrames({{"TIT2", "Other"}, {"TCON", "Jazz"}, {"TRCK", "7"}}, 150)},
      {"still.png", EncodePng(SolidPicture(16, 24, kBottomRight).get())},
      {"untagged.mp3", Mp3WithTextFrames({}, 10)},
      {"moving.gif", EncodeGif(SolidPicture(8, 8, kTopRight).get())},
      {"words.mp3", "no audio here, only words\n"},
      {"empty.mp3", ""},
  };
  std::vector<fs::path> order;
  for (const auto& [name, bytes] : files) {
    qn_test::WriteFile(media / name, bytes);
    order.push_back(media / name);
  }
  // Both ways round, so each file also follows another kind.
  const std::vector<fs::path> backwards(order.rbegin(), order.rend());
  order.insert(order.end(), backwards.begin(), backwards.end());

  HelperProgram program(dir, "quarnel_mediainfo", QNProcessHelperSocket::kQNMediaInfoSocketName);
  ASSERT_TRUE(program.StartAndWait()) << program.Log();
  auto socket = program.Connect();
  ASSERT_NE(socket, nullptr);
  for (const fs::path& path : order) {
    const auto reply = Exchange(*socket, MediaInfoRequest(path));
    ASSERT_TRUE(reply.has_value()) << program.Log();
    EXPECT_EQ(*reply, ReplyOfANewHandle(path)) << path;
  }
  // The tagged file's values did reach the reply.
  const auto tagged = ParseFields(*Exchange(*socket, MediaInfoRequest(media / "tagged.mp3")));
  EXPECT_EQ(Field(tagged, "Title"), "A Title");
  EXPECT_EQ(Field(tagged, "Album/Performer"), "An Album Performer");
  EXPECT_EQ(Field(tagged, "Track/Position"), "3");
  EXPECT_NE(Field(tagged, "Duration"), "");
}

// A connected pair standing for the daemon's connection.
struct Connection {
  Connection() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    helperSide->set_m_sock(fds[0]);
    daemonSide->set_m_sock(fds[1]);
  }
  std::string Ask(QNAbstractHelper& helper, const std::string& request) {
    std::shared_ptr<unsigned char> data(new unsigned char[request.size() + 1], std::default_delete<unsigned char[]>());
    std::copy(request.begin(), request.end(), data.get());
    helper.ProcessCommand(data, static_cast<unsigned>(request.size()), helperSide);
    std::shared_ptr<unsigned char> reply;
    const int length = daemonSide->Receive(reply);
    if (length < 0) return "<no reply>";
    return std::string(reinterpret_cast<const char*>(reply.get()), static_cast<size_t>(length));
  }
  std::shared_ptr<QNProcessHelperSocket> helperSide = std::make_shared<QNProcessHelperSocket>("helper");
  std::shared_ptr<QNProcessHelperSocket> daemonSide = std::make_shared<QNProcessHelperSocket>("daemon");
};

TEST(MediaInfoHelper, WithoutTheLibraryItStillAnswersEveryRequest) {
  qn_test::TempDir dir;
  const fs::path path = dir / "tone.wav";
  qn_test::WriteFile(path, WavWithTitle("Quiet"));
  qn_test::LogCapture log;
  QNMediaInfoHelper helper("libquarnel-no-such-mediainfo.so.0");
  EXPECT_TRUE(helper.InitHelper());
  EXPECT_TRUE(log.Contains("INFO: ")) << log.Text();
  EXPECT_TRUE(log.Contains("] Unable to load libquarnel-no-such-mediainfo.so.0\n")) << log.Text();
  Connection connection;
  EXPECT_EQ(connection.Ask(helper, MediaInfoRequest(path)), "{}");
}

TEST(MediaInfoHelper, TwoRequestsAtOnceEachGetTheirOwnFile) {
  qn_test::TempDir dir;
  QNMediaInfoHelper helper;
  ASSERT_TRUE(helper.InitHelper());
  const int kRounds = 20;
  auto run = [&](const std::string& title, std::string* failure) {
    const fs::path path = dir / (title + ".wav");
    qn_test::WriteFile(path, WavWithTitle(title));
    Connection connection;
    for (int i = 0; i < kRounds && failure->empty(); ++i) {
      JSON::JSONParser parser;
      const std::string reply = connection.Ask(helper, MediaInfoRequest(path));
      if (parser.parse(reply.data(), static_cast<unsigned>(reply.size())) != 0 || !parser.node("Title") ||
          parser.node("Title")->stringValue != title) {
        *failure = reply;
      }
    }
  };
  std::string firstFailure;
  std::string secondFailure;
  std::thread first(run, "First", &firstFailure);
  std::thread second(run, "Second", &secondFailure);
  first.join();
  second.join();
  EXPECT_EQ(firstFailure, "");
  EXPECT_EQ(secondFailure, "");
}

}  // namespace
}  // namespace qn_helpers_test
