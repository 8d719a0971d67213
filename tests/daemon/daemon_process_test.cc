// The daemon as a whole program: its command line, the control port, the
// cloud stand-in, restarts and the shutdown by signal.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <string>

#include "daemon_process_fixture.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {

using namespace qn_daemon_test;

TEST(DaemonCommandLine, VersionHelpAndBadOptions) {
  qn_test::TempDir dir;
  const auto version = qn_test::RunProgram({kQuarnel, "-v"}, dir.path());
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.output, "Quarnel Tolvane 0.11.8\n");

  const auto help = qn_test::RunProgram({kQuarnel, "-c", "--help", "-v"}, dir.path());
  EXPECT_EQ(help.status, 0);
  // With position 0, rfind can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(
      help.output.rfind("Quarnel Tolvane\n\nArguments: \n\t-h, --help \n\t\t Display this help text and exit.\n\n", 0),
      0u);
  EXPECT_NE(help.output.find("\t-x file, --sharedlog=file \n\t\t Set the shared file log to 'file'\n\n"),
            std::string::npos);

  const auto bad = qn_test::RunProgram({kQuarnel, "--bogus", "-q", "-v"}, dir.path());
  EXPECT_EQ(bad.status, 0) << "a bad option is reported and ignored";
  EXPECT_NE(bad.output.find("unrecognized option"), std::string::npos);
  // The version stands behind two unknown options, so its output shows that parsing went on past
  // them.
  EXPECT_NE(bad.output.find("Quarnel Tolvane 0.11.8"), std::string::npos);
}

TEST_F(DaemonProcess, ComesOnlineAndAnswersTheControlPort) {
  auto daemon = StartDaemon();
  // "ready" turns YES once the first metadata and thumbnail work after the
  // scan is done, which may be a moment after the daemon is online.
  ASSERT_TRUE(
      WaitForStatus("{\"value\":\"YES\", \"stage\":\"IDLE\", \"info\":{\"text\" : \"Online\"},\"ready\":\"YES\"}"))
      << Log() << Command(control_port, "get_status");
  // The password field is empty although the configuration holds a password.
  EXPECT_EQ(Command(control_port, "login_status"),
            "{\"value\":\"YES\",\"user\":\"demo@example.org\",\"password\":\"\"}");
  const std::string folders = Command(control_port, "get_rf_list");
  EXPECT_NE(folders.find("{\"id\":\"0\", \"path\":\"" + dir.str() + "/library\"}"), std::string::npos) << folders;
}

TEST_F(DaemonProcess, SecondInstanceRefusesToStart) {
  auto first = StartDaemon();
  ASSERT_TRUE(WaitForStatus("Online")) << Log();
  // Taken before the second start, so that a lock rewritten by the second instance would show as a
  // difference.
  const std::string lock = qn_test::ReadFile(dir / "locks" / "quarnel.pid");
  // Both instances use the same configuration and so the same lock folder. The separate output
  // file keeps the second one's message out of the first one's log.
  auto second = StartDaemon("second.out");
  EXPECT_EQ(second->Wait(20s), std::optional<int>(1));
  EXPECT_NE(qn_test::ReadFile(dir / "second.out").find("Quarnel already running!"), std::string::npos);
  EXPECT_EQ(qn_test::ReadFile(dir / "locks" / "quarnel.pid"), lock) << "the first instance's lock stays";
  EXPECT_TRUE(first->Running());
}

TEST_F(DaemonProcess, LoginLowerCasesTheUserLogsOutFirstAndRestarts) {
  auto daemon = StartDaemon();
  ASSERT_TRUE(WaitForStatus("Online")) << Log();
  EXPECT_EQ(Command(control_port, "login\nOther.User@Example.ORG\nPass Word"),
            "{\"value\":\"NO\",\"user\":\"\",\"password\":\"\"}")
      << "no such account yet";
  EXPECT_EQ(Command(control_port, "register\nOther.User@Example.ORG\nPass Word"),
            "{\"value\":\"YES\",\"user\":\"other.user@example.org\",\"password\":\"\"}");
  // The capitals differ from those used to register, so this succeeds only if both spellings lead
  // to the same account.
  EXPECT_EQ(Command(control_port, "login\nOTHER.user@example.org\nPass Word"),
            "{\"value\":\"YES\",\"user\":\"other.user@example.org\",\"password\":\"\"}");
  const std::string requests = qn_test::ReadFile(dir / "cws.log");
  // The last entry of each kind is compared, so those left by earlier requests do not count.
  const auto lastLogout = requests.rfind("/logout ok");
  const auto lastLogin = requests.rfind("/login ok");
  ASSERT_NE(lastLogout, std::string::npos) << requests;
  ASSERT_NE(lastLogin, std::string::npos) << requests;
  EXPECT_LT(lastLogout, lastLogin) << "the old user is logged out before the new log-in";
  // The search starts at the last log-in, and %40 is the URL-encoded @ sign. The cloud must get
  // the lower-case address, not just the client of the control port.
  EXPECT_NE(requests.substr(lastLogin).find("email=other.user%40example.org"), std::string::npos);
  EXPECT_TRUE(WaitForStatus("Online")) << "the services run again for the new user";
}

TEST_F(DaemonProcess, RefusedPortChangesNothingAndAValidOneIsStored) {
  auto daemon = StartDaemon();
  ASSERT_TRUE(WaitForStatus("Online")) << Log();
  const std::string before = qn_test::ReadFile(dir / "data" / "quarnel.dat");
  // 80 is a real port number but still refused, 65536 is one above the largest port, and
  // 99999999999 does not fit into 32 bits. The empty string sends an argument line with nothing in
  // it, unlike the request without that line further down.
  for (const std::string bad : {"80", "", "abc", "-1", "99999999999", "65536"}) {
    EXPECT_EQ(Command(control_port, "set_port\n" + bad), "{\"value\":\"NO\"}") << bad;
  }
  EXPECT_EQ(Command(control_port, "set_port"), "{\"value\":\"NO\"}") << "argument line missing";
  EXPECT_EQ(qn_test::ReadFile(dir / "data" / "quarnel.dat"), before);
  // The data file is read straight after the reply, so the port must be on disk before the daemon
  // answers YES.
  EXPECT_EQ(Command(control_port, "set_port\n8080"), "{\"value\":\"YES\"}");
  EXPECT_NE(qn_test::ReadFile(dir / "data" / "quarnel.dat").find("PortNumber=8080"), std::string::npos);
  EXPECT_EQ(Command(control_port, "get_port"), "{\"value\":\"YES\", \"port\":\"8080\"}");
}

TEST_F(DaemonProcess, NamesAndPathsAreEscapedInReplies) {
  auto daemon = StartDaemon();
  ASSERT_TRUE(WaitForStatus("Online")) << Log();
  EXPECT_EQ(Command(control_port, "set_name\nNAS \"living\" \\ room"),
            "{\"value\":\"YES\",\"name\":\"NAS \\\"living\\\" \\\\ room\"}");
  EXPECT_EQ(Command(control_port, "get_name"), "{\"value\":\"NO\",\"name\":\"NAS \\\"living\\\" \\\\ room\"}");
  const fs::path odd = dir / "odd \"quoted\" folder";
  // The folder has to exist: the same request for a missing path is refused below.
  fs::create_directories(odd);
  // The id 99 lies far beyond the single configured folder, and the path then turns up in the
  // list, so such an id adds an entry.
  EXPECT_EQ(Command(control_port, "edit_rf_list\n99\n" + odd.string()), "{\"value\":\"YES\"}");
  EXPECT_NE(Command(control_port, "get_rf_list").find("odd \\\"quoted\\\" folder"), std::string::npos);
  EXPECT_EQ(Command(control_port, "edit_rf_list\n99\n" + (dir / "missing").string()), "{\"value\":\"NO\"}");
  // An id without a path line is refused.
  EXPECT_EQ(Command(control_port, "edit_rf_list\n0"), "{\"value\":\"NO\"}");
}

TEST_F(DaemonProcess, SilentClientIsDroppedAndTheNextOneServed) {
  auto daemon = StartDaemon();
  ASSERT_TRUE(WaitForStatus("Online")) << Log();
  // Ask sends the bytes as they are, while Command appends the NUL that ends a request. The
  // daemon's read time-out is configured as 300 ms, far below the 30 s that Ask waits for an
  // answer.
  EXPECT_EQ(Ask(control_port, "get_status"), "") << "no NUL: dropped after the read time-out";
  EXPECT_NE(Command(control_port, "get_status").find("Online"), std::string::npos);
}

TEST_F(DaemonProcess, ClientProtocolServerAnswersASignedPingOnceOnline) {
  // The certificate comes first, because its pass phrase goes into the configuration, which in
  // turn must be complete before the daemon starts.
  ASSERT_EQ(qn_test::RunProgram({QN_SOURCE_DIR "/scripts/make-demo-cert", (dir / "certs").string()}, dir.path()).status,
            0);
  std::string passPhrase = qn_test::ReadFile(dir / "certs" / "pass-phrase");
  // Cuts the line end, which would otherwise become part of the setting: for "abc\n" the last
  // other character is at 2, so erasing starts at 3.
  passPhrase.erase(passPhrase.find_last_not_of("\n") + 1);
  WriteConfiguration("SSLCertificatePassword=" + passPhrase + "\n");
  auto daemon = StartDaemon();
  ASSERT_TRUE(WaitForStatus("Online")) << Log();
  // The probe gets the daemon's own configuration and data file and connects to the client port,
  // not the control port.
  const auto ping =
      qn_test::RunProgram({QN_FAKES_DIR "/qn_probe", "ping", "127.0.0.1", std::to_string(client_port), "-f",
                           (dir / "quarnel.conf").string(), "-d", (dir / "data" / "quarnel.dat").string(), "-v", "1.0",
                           "-t", "1", "-c", (dir / "certs" / "ca.pem").string()},
                          dir.path());
  EXPECT_EQ(ping.status, 0) << ping.output << qn_test::ReadFile(dir / "data" / "quarnel.dat");
}

// Both helper programs run with the CPU limits of the data file from their
// first start, and with their sockets in the configured folder.
TEST_F(DaemonProcess, HelpersGetTheirCpuLimitAndSocketFolderFromTheSettings) {
  // The script appends its arguments to the file "limits" beside itself. It lies in the folder
  // that StartDaemon names as the path of the helper programs.
  qn_test::WriteFile(dir / "helpers" / "cpulimit", "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/limits\"\n");
  // The script cannot be run without the execute bits.
  fs::permissions(dir / "helpers" / "cpulimit", fs::perms(0755));
  // This replaces the whole data file, so the port from the set-up has to be repeated. The two
  // limits differ, which lets the test notice if they were swapped.
  qn_test::WriteFile(dir / "data" / "quarnel.dat", "PortNumber=" + std::to_string(client_port) +
                                                       "\nMetadataProcessMaxCPU=20\nThumbnailProcessMaxCPU=30\n");
  auto daemon = StartDaemon();
  ASSERT_TRUE(WaitForStatus("Online")) << Log();

  // The fake helper records "start <pid> <argv...>" for every start.
  std::string mediaInfo;
  std::string gd;
  ASSERT_TRUE(qn_test::WaitFor([&] {
    // From "start 4711 /tmp/helpers/quarnel_gd -x" this takes 4711 and quarnel_gd. The blank at
    // the end keeps a half-written name from matching.
    const std::regex start("start (\\d+) \\S*/(quarnel_\\w+) ");
    const std::string starts = qn_test::ReadFile(dir / "helper-records" / "starts.log");
    // Going through all starts leaves the newest pid of each helper, should one have been started
    // again.
    for (std::sregex_iterator it(starts.begin(), starts.end(), start), end; it != end; ++it) {
      ((*it)[2] == "quarnel_gd" ? gd : mediaInfo) = (*it)[1];
    }
    return !mediaInfo.empty() && !gd.empty();
  })) << qn_test::ReadFile(dir / "helper-records" / "starts.log");
  ASSERT_TRUE(qn_test::WaitFor([&] {
    // Each limit is looked up together with the pid of its helper: 20 for quarnel_mediainfo, 30
    // for quarnel_gd.
    const std::string limits = qn_test::ReadFile(dir / "helpers" / "limits");
    return limits.find("-p " + mediaInfo + " -l 20") != std::string::npos &&
           limits.find("-p " + gd + " -l 30") != std::string::npos;
  })) << qn_test::ReadFile(dir / "helpers" / "limits");
  EXPECT_EQ(Log().find("could not get Preferences service"), std::string::npos) << Log();
  // A helper records its start before it listens.
  for (const char* socket : {"qnMediaInfoProcesssSocket", "qnGDProcesssSocket"}) {
    EXPECT_TRUE(qn_test::WaitFor([&] { return fs::exists(dir / "sockets" / socket); })) << socket;
  }
}

// A user folder written with capitals by an older version: its first start
// renames the folder before the last user's file is read, so the remembered
// user still logs on by itself.
TEST_F(DaemonProcess, FirstStartAfterTheUserFolderIsLowerCasedKeepsTheAutomaticLogOn) {
  std::string config = qn_test::ReadFile(dir / "quarnel.conf");
  // Without these two lines the log-on can only use what is remembered in user.conf. The match
  // takes the line break before the key, so "A=1\nEmail=x\nB=2" becomes "A=1\nB=2", and a key that
  // merely ends in Password is left alone.
  config = std::regex_replace(config, std::regex("(^|\n)(Email|Password)=[^\n]*"), "");
  qn_test::WriteFile(dir / "quarnel.conf", config);
  qn_test::WriteFile(dir / "users" / "Demo@Example.org" / "user.conf",
                     "Email=demo@example.org\nPassword=X04CY1muQyGdumbhnZBRoM==\nUserId=u-1\nSessionId=s-1\n"
                     "DBVersion=1.0\nRootFolder=" +
                         (dir / "library").string() + "\n");
  // LastUser is in lower case while the folder on disk still has capitals, so user.conf is found
  // under this name only after the renaming.
  qn_test::WriteFile(dir / "data" / "quarnel.dat",
                     "LastUser=demo@example.org\nPortNumber=" + std::to_string(client_port) + "\n");
  auto daemon = StartDaemon();
  std::string status;
  // A named failure ends the wait too, so a broken log-on is reported at once and not after the
  // time-out. The check for IDLE below then tells the two outcomes apart.
  ASSERT_TRUE(qn_test::WaitFor([&] {
    status = Command(control_port, "get_status");
    // A daemon's stage is ERROR from its start until its run loop begins;
    // a failure names itself in the error text.
    const bool failed =
        status.find("ERROR") != std::string::npos && status.find("\"error\" : \"\"") == std::string::npos;
    return status.find("IDLE") != std::string::npos || failed;
  })) << Log();
  EXPECT_NE(status.find("IDLE"), std::string::npos) << status;
  EXPECT_EQ(Command(control_port, "login_status"),
            "{\"value\":\"YES\",\"user\":\"demo@example.org\",\"password\":\"\"}")
      << Log();
  EXPECT_EQ(Log().find("Could not logon automatically."), std::string::npos);
  EXPECT_TRUE(fs::exists(dir / "users" / "demo@example.org" / "user.conf"));
}

TEST_F(DaemonProcess, SigtermEndsWithStatusOneAndRemovesTheLock) {
  auto daemon = StartDaemon();
  ASSERT_TRUE(WaitForStatus("Online")) << Log();
  // Makes sure the lock was there, so that its absence at the end means it was removed.
  ASSERT_TRUE(fs::exists(dir / "locks" / "quarnel.pid"));
  ASSERT_TRUE(daemon->Signal(SIGTERM));
  daemon->Signal(SIGTERM);  // a second one during the shutdown does no harm
  // Status 1 is the expected end after SIGTERM, not a sign of a failed shutdown.
  EXPECT_EQ(daemon->Wait(10s), std::optional<int>(1)) << Log();
  EXPECT_FALSE(fs::exists(dir / "locks" / "quarnel.pid"));
  EXPECT_NE(Log().find("Quarnel going down! Caught a SIG!"), std::string::npos);
}

}  // namespace
