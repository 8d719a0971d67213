/*
 * Runs the router script with the paths of three files in a private temporary directory: one for
 * its port, one for its log and one for its table. The constructor blocks until the port is known
 * or the script has ended, so a test checks started() before it uses url(). The reading methods
 * open their file again on each call and parse it line by line. They show what the router has
 * written so far, and a file that does not exist yet reads as empty.
 */
#pragma once
// The home router's UPnP stand-in (tests/fakes/igd_fake.py) run as a real
// child process on an ephemeral loopback port, with its action log and its
// table read back from the files it writes.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace qn_upnp_test {

// One SOAP action as the stand-in received it.
struct RouterAction {
  std::string name;
  // Stays -1 only until Actions() has read the line's second field.
  int result = -1;  // 0 or the UPnP error code it answered
  std::map<std::string, std::string> arguments;
};

// One entry of the stand-in's table.
struct RouterEntry {
  std::string protocol;
  int external_port = 0;
  std::string client;
  int internal_port = 0;
  std::string description;
};

// One object stands for one child process and its directory, so it cannot be copied. Destroying it
// is the end of both.
class IgdFake {
 public:
  // args: the stand-in's options (see the top of igd_fake.py).
  explicit IgdFake(std::vector<std::string> args = {}, const std::string& host = "127.0.0.1")
      : host_(host), process_(Command(host, std::move(args)), {dir_.path(), {}, dir_ / "output"}) {
    // Watching the process as well ends the wait early when the script fails at once, instead of
    // using up the 20 seconds.
    qn_test::WaitFor([this] { return std::filesystem::exists(dir_ / "port") || !process_.Running(); },
                     std::chrono::seconds(20));
    // Without the file the read fails and port_ stays 0, which started() reports as false.
    std::ifstream in(dir_ / "port");
    in >> port_;
  }
  IgdFake(const IgdFake&) = delete;
  IgdFake& operator=(const IgdFake&) = delete;

  bool started() const { return port_ > 0; }
  std::string url() const { return "http://" + host_ + ":" + std::to_string(port_) + "/rootDesc.xml"; }

  // A line holds the name, the result and then any number of name=value fields, separated by tabs.
  // "AddPortMapping", "0", "NewExternalPort=26534" becomes an action with result 0 and one
  // argument.
  std::vector<RouterAction> Actions() const {
    std::vector<RouterAction> actions;
    std::ifstream in(dir_ / "actions.log");
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      RouterAction action;
      std::string result;
      std::getline(fields, action.name, '\t');
      std::getline(fields, result, '\t');
      action.result = std::stoi(result);
      for (std::string field; std::getline(fields, field, '\t');) {
        // Splits at the first '=', so a value may contain further ones.
        const auto equals = field.find('=');
        action.arguments[field.substr(0, equals)] = field.substr(equals + 1);
      }
      actions.push_back(std::move(action));
    }
    return actions;
  }
  std::vector<RouterAction> Actions(const std::string& name) const {
    std::vector<RouterAction> chosen;
    // The list returned by Actions() is a temporary that lives as long as the loop, so its entries
    // can be moved out instead of copied.
    for (auto& action : Actions()) {
      if (action.name == name) chosen.push_back(std::move(action));
    }
    return chosen;
  }
  // The external ports that AddPortMapping was asked for, in order.
  std::vector<int> AddedPorts() const {
    // Refused requests are included, since the log records the action whatever its result. An
    // entry without NewExternalPort makes at() throw.
    std::vector<int> ports;
    for (const auto& action : Actions("AddPortMapping"))
      ports.push_back(std::stoi(action.arguments.at("NewExternalPort")));
    return ports;
  }

  std::vector<RouterEntry> Table() const {
    std::vector<RouterEntry> table;
    std::ifstream in(dir_ / "table");
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      RouterEntry entry;
      words >> entry.protocol >> entry.external_port >> entry.client >> entry.internal_port;
      std::getline(words >> std::ws, entry.description);
      table.push_back(std::move(entry));
    }
    return table;
  }

 private:
  // Called while process_ is being initialised, so it may use only members declared before that
  // one; of these it needs dir_.
  std::vector<std::string> Command(const std::string& host, std::vector<std::string> args) const {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(QN_SOURCE_DIR) + "/tests/fakes/igd_fake.py",
                                     "--host",
                                     host,
                                     "--port-file",
                                     (dir_ / "port").string(),
                                     "--log",
                                     (dir_ / "actions.log").string(),
                                     "--table-file",
                                     (dir_ / "table").string(),
                                     "--quiet"};
    // The caller's options follow the fixed ones.
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  // Must stay ahead of process_: the directory has to exist before the child starts, and members
  // are destroyed in reverse order, so it also outlasts the child.
  qn_test::TempDir dir_;
  std::string host_;
  qn_test::ChildProcess process_;
  int port_ = 0;
};

}  // namespace qn_upnp_test
