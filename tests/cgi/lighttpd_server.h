#pragma once
// The NAS web server in front of the admin page: a real lighttpd on a free
// loopback port, with a configuration of its own in the test's folder, that
// runs the real adminpage as a CGI at /cgi-bin/adminpage and points it at the
// given control port. A small HTTP/1.0 client sends requests with exactly
// the header lines a test gives, as a browser or curl would. lighttpd is
// ended when the object goes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/free_port.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace qn_test {

class LighttpdServer {
 public:
  static constexpr const char* kProgram = "/usr/sbin/lighttpd";

  LighttpdServer(std::filesystem::path folder, int controlPort)
      : folder_(std::move(folder)), controlPort_(controlPort) {}

  // Writes the configuration and starts lighttpd; true once it accepts
  // connections. The port is picked free just before; when another program
  // takes it first, lighttpd ends and the next port is tried.
  bool Start() {
    std::filesystem::create_directories(folder_ / "www" / "cgi-bin");
    std::filesystem::create_symlink(std::string(QN_BIN_DIR) + "/adminpage", folder_ / "www" / "cgi-bin" / "adminpage");
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = qn_test::FreePort();
      WriteConfiguration();
      server_ = std::make_unique<ChildProcess>(
          std::vector<std::string>{kProgram, "-D", "-f", (folder_ / "lighttpd.conf").string()},
          ChildProcess::Options{folder_, {}, folder_ / "lighttpd.out"});
      if (WaitFor([&] { return Accepts() || !server_->Running(); }) && server_->Running()) return true;
    }
    return false;
  }

  int port() const { return port_; }
  std::string ErrorLog() const { return ReadFile(folder_ / "error.log") + ReadFile(folder_ / "lighttpd.out"); }

  // GET of the admin page with the query and the header lines ("Name:
  // value"); the response body, or "" when no complete response came.
  std::string Page(const std::string& query, const std::vector<std::string>& headerLines) const {
    std::string request = "GET /cgi-bin/adminpage?" + query + " HTTP/1.0\r\n";
    for (const std::string& line : headerLines) request += line + "\r\n";
    request += "\r\n";
    const std::string response = Exchange(request);
    const size_t bodyStart = response.find("\r\n\r\n");
    if (response.rfind("HTTP/1.0 200 ", 0) != 0 || bodyStart == std::string::npos) return "";
    return response.substr(bodyStart + 4);
  }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  void WriteConfiguration() const {
    const std::string f = folder_.string();
    WriteFile(folder_ / "lighttpd.conf",
              "server.document-root = \"" + f + "/www\"\n" + "server.bind = \"127.0.0.1\"\n" +
                  "server.port = " + std::to_string(port_) + "\n" + "server.errorlog = \"" + f + "/error.log\"\n" +
                  "server.modules = (\"mod_cgi\", \"mod_setenv\")\n" +
                  "setenv.add-environment = (\"QUARNEL_CONTROL_PORT\" => \"" + std::to_string(controlPort_) + "\")\n" +
                  "$HTTP[\"url\"] =~ \"^/cgi-bin/\" { cgi.assign = (\"\" => \"\") }\n");
  }

  // A socket to the server, or -1; receives are bounded.
  int Connect() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = Loopback(port_);
    const timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  bool Accepts() const {
    const int fd = Connect();
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }

  // Sends the request and reads until the server closes (HTTP/1.0).
  std::string Exchange(const std::string& request) const {
    const int fd = Connect();
    if (fd < 0) return "";
    std::string response;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      ssize_t got;
      while ((got = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) response.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return response;
  }

  std::filesystem::path folder_;
  int controlPort_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> server_;
};

}  // namespace qn_test
