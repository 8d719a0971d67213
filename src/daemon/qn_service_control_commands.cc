// The commands of the control port and their JSON replies. Values taken from
// outside (names, paths, e-mails, stage texts) are JSON-escaped, so a quote
// in a server name cannot break or extend the admin page's reply.

#include <unistd.h>
#include <utf8.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "common/qn_constants.h"
#include "common/qn_encoding.h"
#include "common/qn_json_escape.h"
#include "common/qn_log_text.h"
#include "common/qn_logger.h"
#include "common/qn_path_utils.h"
#include "common/qn_service_registry.h"
#include "common/qn_utils.h"
#include "daemon/qn_account_manager.h"
#include "daemon/qn_daemon.h"
#include "daemon/qn_preferences.h"
#include "daemon/qn_registered_services.h"
#include "daemon/qn_service_control.h"
#include "library/qn_scanning_service.h"
#include "net/qn_connection_manager.h"

namespace {

const std::string kYes = "{\"value\":\"YES\"}";
const std::string kNo = "{\"value\":\"NO\"}";
const std::string kErr = "{\"value\":\"ERR\"}";
// Failure replies with the same members as their YES forms, emptied, so a reader finds the same
// names either way.
const std::string kNotLoggedIn = "{\"value\":\"NO\",\"user\":\"\",\"password\":\"\"}";
const std::string kNoName = "{\"value\":\"NO\",\"name\":\"\"}";

// A missing account service counts as logged out.
bool LoggedIn() {
  auto account = Account();
  return account && account->isUserLoggedIn();
}

// The password member is a fixed empty text; neither the password nor its digest is put into the
// reply.
std::string LoggedInReply(const std::string& email) {
  return "{\"value\":\"YES\",\"user\":\"" + JsonEscape(email) + "\",\"password\":\"\"}";
}

// Without a line feed find gives npos and the whole text is returned: "Office\nx" and "Office"
// both give "Office".
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// The server name is shown by clients and sent to the cloud as UTF-8 text.
constexpr std::size_t kMaxServerNameBytes = 255;

// The limit counts bytes, not characters: 128 two-byte letters make 256 bytes and are refused. An
// empty name passes this test.
bool IsAcceptableServerName(const std::string& name) {
  if (name.size() > kMaxServerNameBytes || !utf8::is_valid(name.begin(), name.end())) {
    QN_LOG_WARN("Service Control: refusing a server name that is not UTF-8 of at most " << kMaxServerNameBytes
                                                                                        << " bytes");
    return false;
  }
  return true;
}

}  // namespace

// Splits at the first line feed: "set_port\n9000" gives the command "set_port" and the arguments
// "9000". hasArguments separates "set_port" from "set_port\n", as the argument text is empty in
// both. Command words match exactly, case included, so "Login" or a word followed by a carriage
// return is unknown.
std::string QNServiceControl::RunCommand(const std::string& request) {
  const auto lineEnd = request.find('\n');
  const std::string command = request.substr(0, lineEnd);
  const bool hasArguments = lineEnd != std::string::npos;
  const std::string arguments = hasArguments ? request.substr(lineEnd + 1) : std::string();

  if (command == "login") return ProcessLogin(arguments, hasArguments, false);
  if (command == "register") return ProcessLogin(arguments, hasArguments, true);
  if (command == "get_status") return ProcessGetStatus();
  if (command == "login_status") return ProcessLoginStatus();
  if (command == "logout") return ProcessLogout();
  if (command == "cancel") return ProcessCancel();
  if (command == "quit") return ProcessQuit();
  if (command == "get_hostname") return ProcessGetHostname();
  if (command == "get_name") return ProcessGetName();
  if (command == "set_name") return ProcessSetName(arguments, hasArguments);
  if (command == "get_rf_list") return ProcessGetRootFolders();
  // Gets no hasArguments, because it counts its own fields and refuses fewer than two.
  if (command == "edit_rf_list") return ProcessEditRootFolders(arguments);
  if (command == "get_port") return ProcessGetPort();
  if (command == "set_port") return ProcessSetPort(arguments, hasArguments);
  // Only the command word: the argument lines of a mistyped "login" hold a password.
  QN_LOG_DEBUG("Service Control: unknown service command: \"" << QNLogText(std::string_view(command).substr(0, 64))
                                                              << "\"");
  return kErr;
}

// Expects the user on one line and the password after it. Malformed input and missing services are
// refused first, then the e-mail is checked, and only then is the current user logged out. The
// reply is built from the account's state at the end, not from the return value of the log-in.
std::string QNServiceControl::ProcessLogin(const std::string& arguments, bool hasArguments, bool registerUser) {
  const auto userEnd = arguments.find('\n');
  auto account = Account();
  auto daemon = Daemon();
  if (!hasArguments || userEnd == std::string::npos || !account || !daemon) {
    return kNotLoggedIn;
  }
  std::string user = arguments.substr(0, userEnd);
  // Lower-cased before the check and the log-in, so both see the same spelling.
  to_lower(user);
  // Everything after the user line is the password, further line feeds included, so a trailing one
  // changes the digest. Only this digest is passed on to the account.
  const std::string digest = Base64Encode(Md5(arguments.substr(userEnd + 1)), false);
  QN_LOG_DEBUG("Service Control: register/login call with " << QNLogText(user));
  if (!QNPreferences::IsSafeEmail(user)) {
    // Refused before the current user is logged out and the services
    // stopped for a log-in that cannot happen.
    QN_LOG_ERROR("Login failed. ");
    return kNotLoggedIn;
  }
  if (account->isUserLoggedIn()) {
    QN_LOG_DEBUG("Service Control: a user is already loggedin - logging out ");
    account->logout();
  }
  // A log-in restarts the daemon whatever its outcome; a registration does so only when it
  // succeeded.
  bool restart = true;
  if (registerUser) {
    restart = account->registerUser(user, digest);
    if (!restart) {
      QN_LOG_ERROR("Unable to register user.");
    }
  } else {
    account->login(user, digest);
  }
  if (restart) {
    QN_LOG_DEBUG("ServiceControl: restarting daemon and services");
    // Both calls run on the accept thread, so the client gets its reply, and the next connection
    // its turn, only after Run returns.
    daemon->Stop();
    daemon->Run();
  }
  // One test serves log-in and registration alike, and comes after the restart.
  if (!account->isUserLoggedIn()) {
    QN_LOG_ERROR("Login failed. ");
    return kNotLoggedIn;
  }
  const std::string email = account->user()->email();
  QN_LOG_INFO("Logged in as '" << QNLogText(email) << "'.");
  return LoggedInReply(email);
}

std::string QNServiceControl::ProcessLoginStatus() {
  QN_LOG_DEBUG("Service Control: login status.");
  auto account = Account();
  if (!account || !account->isUserLoggedIn()) {
    return kNotLoggedIn;
  }
  return LoggedInReply(account->user()->email());
}

std::string QNServiceControl::ProcessLogout() {
  QN_LOG_DEBUG("Service Control: logout!");
  // With nobody logged in the daemon is left as it is and the answer is still YES.
  if (LoggedIn()) {
    // The daemon is stopped while the user is still logged in; the session is given up afterwards.
    if (auto daemon = Daemon()) daemon->Stop();
    Account()->logout();
  }
  return kYes;
}

std::string QNServiceControl::ProcessCancel() {
  QN_LOG_DEBUG("Service Control: cancel!");
  // Unlike "logout", this stops the daemon even when no user is logged in.
  if (auto daemon = Daemon()) daemon->Stop();
  if (LoggedIn()) {
    QN_LOG_DEBUG("Cancel received, logging out the user!");
    Account()->logout();
  }
  return kYes;
}

std::string QNServiceControl::ProcessQuit() {
  QN_LOG_DEBUG("Service Control: quit. ");
  if (auto daemon = Daemon()) daemon->Stop();
  // WriteReply skips an empty text, so the client sees only the connection closing. The user is
  // not logged out here.
  return "";
}

std::string QNServiceControl::ProcessGetStatus() {
  auto daemon = Daemon();
  if (!daemon) {
    return kErr;
  }
  // Refreshes the daemon's state before the values below are read from it.
  daemon->updateStatus();
  // Read once, so the stage name and the kind of detail in the reply belong together even if the
  // stage changes meanwhile.
  const QNDaemonStage stage = daemon->stage();
  std::string detail;
  // Each stage fills the "info" object differently; a value outside these cases would leave it as
  // {}.
  switch (stage) {
    case QNDaemonStage::ERROR:
      detail = "\"error\" : \"" + JsonEscape(daemon->stage_info()) + "\"";
      break;
    case QNDaemonStage::INIT:
    case QNDaemonStage::POSTSCAN:
    case QNDaemonStage::IDLE:
      detail = "\"text\" : \"" + JsonEscape(daemon->stage_info()) + "\"";
      break;
    case QNDaemonStage::SCANNING:
      // Counts travel as JSON texts: 40 files scanned out of 200 give "items_count" : "200" and
      // "current_items":"40".
      detail = "\"items_count\" : \"" + std::to_string(daemon->total_files_count()) + "\", \"current_items\":\"" +
               std::to_string(daemon->scanned_files_count()) + "\"";
      break;
  }
  // Replaces the idle text chosen above; in other stages being offline does not change the detail.
  if (stage == QNDaemonStage::IDLE && daemon->status() == QNDaemonStatus::OFFLINE) {
    detail = "\"text\" : \"Offline\"";
  }
  return "{\"value\":\"YES\", \"stage\":\"" + QNDaemon::stage_to_string(stage) + "\", \"info\":{" + detail +
         "},\"ready\":\"" + (daemon->isReady() ? "YES" : "NO") + "\"}";
}

std::string QNServiceControl::ProcessGetHostname() {
  QN_LOG_DEBUG("Service Control: get host name.");
  char name[HOST_NAME_MAX + 1] = {};
  // The array is zeroed and one byte is held back, so the name stays terminated even if it fills
  // the length passed.
  if (gethostname(name, sizeof name - 1) != 0) {
    return kNoName;
  }
  return "{\"value\":\"YES\",\"name\":\"" + JsonEscape(name) + "\"}";
}

std::string QNServiceControl::ProcessGetName() {
  QN_LOG_DEBUG("Service Control: get name.");
  auto preferences = Preferences();
  auto connections = ConnectionManager();
  if (!preferences || !connections) {
    return kNoName;
  }
  const bool noStoredName = preferences->tolvane_name().empty();
  return std::string("{\"value\":\"") + (noStoredName ? "YES" : "NO") + "\",\"name\":\"" +
         JsonEscape(connections->tolvane_name()) + "\"}";
}

std::string QNServiceControl::ProcessSetName(const std::string& arguments, bool hasArguments) {
  QN_LOG_DEBUG("Service Control: set name.");
  auto connections = ConnectionManager();
  const std::string name = FirstLine(arguments);
  // The tests run from left to right, so set_tolvane_name is reached only with a name that passed
  // the check, and a refused one changes nothing.
  if (!hasArguments || !IsAcceptableServerName(name) || !connections || !connections->set_tolvane_name(name)) {
    return kNoName;
  }
  // Replies with the name read back from the connection manager rather than the text of the
  // request.
  return "{\"value\":\"YES\",\"name\":\"" + JsonEscape(connections->tolvane_name()) + "\"}";
}

std::string QNServiceControl::ProcessGetRootFolders() {
  QN_LOG_DEBUG("Service Control: get root folder list.");
  auto preferences = Preferences();
  if (!preferences) {
    return kNo;
  }
  std::string reply = "{\"value\":\"YES\", \"list\":[";
  const auto folders = preferences->root_folders();
  // The id is the position in the list as it stands now, and "edit_rf_list" uses it as an index. A
  // later change of the list can give the same id to another folder.
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (i > 0) reply += ",";
    reply += "{\"id\":\"" + std::to_string(i) + "\", \"path\":\"" + JsonEscape(folders[i]) + "\"}";
  }
  return reply + "]}";
}

// Takes an id line and a path line. An id within the list removes that folder, provided the path
// repeats the stored one; an id past the end adds the path as a new folder.
std::string QNServiceControl::ProcessEditRootFolders(const std::string& arguments) {
  QN_LOG_DEBUG("Service Control: edit root folder list.");
  const auto fields = split(arguments, '\n');
  auto preferences = Preferences();
  auto scanner = QNServiceRegistry::RetriveService<QNScanningService>(QNScanningService::kName);
  if (fields.size() < 2 || !preferences || !scanner) {
    QN_LOG_ERROR("Edit failed. ");
    return kNo;
  }
  // A negative id wraps to a large unsigned number: "-1" becomes 4294967295 and so means "add".
  // With three folders, ids 0 to 2 name existing ones and 3 adds.
  const auto index = static_cast<unsigned>(std::atoi(fields[0].c_str()));
  const std::string& path = fields[1];
  QN_LOG_DEBUG("id:" << index << ", path: " << QNLogText(path));
  // A local copy, so the reference to the root taken below stays valid after remove_root_folder
  // has changed the stored list.
  const auto folders = preferences->root_folders();
  if (index < folders.size()) {
    const std::string& root = folders[index];
    // Resolved before anything is removed: the preferences are given the stored spelling, the
    // library the resolved path. If it cannot be resolved, both stay untouched.
    const auto resolvedRoot = RealPath(root);
    if (!resolvedRoot) {
      QN_LOG_ERROR("Invalid root folder directory " << QNLogText(root));
      return kNo;
    }
    if (path != root) {
      // Renaming a root folder from the admin page is not offered: a path
      // other than the root's own is refused.
      if (!RealPath(path)) {
        QN_LOG_ERROR("Invalid dir name " << QNLogText(path) << " . errno=" << errno);
      }
      return kNo;
    }
    QN_LOG_DEBUG("Absolute_path_string: " << QNLogText(*resolvedRoot));
    preferences->remove_root_folder(root);
    return scanner->RemoveDirectoryFromLibrary(*resolvedRoot, false) ? kYes : kNo;
  }
  // A new folder must resolve to an existing path before it is stored.
  if (!RealPath(path)) {
    QN_LOG_ERROR("Invalid dir name. errno= " << errno);
    return kNo;
  }
  // Stored as the client wrote it, not in its resolved form.
  preferences->add_root_folder(path);
  (void)scanner->AddRootFolder(path);
  // The scanner's answer is not part of this reply: YES means the path resolved and was handed
  // over.
  return kYes;
}

std::string QNServiceControl::ProcessGetPort() {
  QN_LOG_DEBUG("Service Control: get port.");
  auto preferences = Preferences();
  if (!preferences) {
    return kNo;
  }
  // The port is sent as a JSON text, not as a number.
  return "{\"value\":\"YES\", \"port\":\"" + std::to_string(preferences->port_number()) + "\"}";
}

std::string QNServiceControl::ProcessSetPort(const std::string& arguments, bool hasArguments) {
  QN_LOG_DEBUG("Service Control: set port.");
  auto preferences = Preferences();
  if (!hasArguments || !preferences) {
    return kNo;
  }
  // Both bounds are allowed: 1024 and 65535 pass, 1023 and 65536 do not. Emptiness is tested
  // first, so a line without a number is never dereferenced.
  const auto number = LeadingNumber(FirstLine(arguments));
  // An invalid port is refused without touching the stored one.
  if (!number || *number < 1024 || *number > 65535) {
    return kNo;
  }
  // Only the preference is changed; this command neither rebinds a listener nor restarts the
  // daemon itself.
  return preferences->set_port_number(static_cast<int>(*number)) ? kYes : kNo;
}
