/*
 * Sends one text command to the daemon over TCP and hands its reply back as a malloc'd string. A
 * caller opens the record with qn_connect, makes one request, then calls qn_disconnect. The
 * request functions differ only in the word and arguments they pass to Exchange, which does the
 * sending and receiving. Because the daemon's close marks the end of a reply, a second request
 * needs a new qn_connect.
 */
#include "tcp_client.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

// All bytes or nothing; MSG_NOSIGNAL because a daemon that closed early must
// give a failed request, not a SIGPIPE death before the reply is written.
bool SendAll(int sock, const char* data, size_t size) {
  while (size > 0) {
    // send may take only part of the data, so the pointer and the remaining size move on together
    // until nothing is left.
    const ssize_t sent = send(sock, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

// The reply ends when the daemon closes the connection; it writes it in one
// write, but TCP may still hand it over in pieces.
bool ReceiveAll(int sock, std::string* reply) {
  char buffer[4096];
  for (;;) {
    const ssize_t received = recv(sock, buffer, sizeof(buffer), 0);
    if (received < 0 && errno == EINTR) continue;
    if (received < 0) return false;
    if (received == 0) return true;
    // Tested before the append, so the reply never grows past the bound: exactly 65536 bytes pass,
    // one more fails.
    if (reply->size() + static_cast<size_t>(received) > kQnMaxReplyBytes) return false;
    reply->append(buffer, static_cast<size_t>(received));
  }
}

char* CopyText(const std::string& text) {
  // malloc, not new, because callers release the text with free(). The extra byte means an empty
  // reply still gives a valid empty string, which Exchange reports as success.
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

// One exchange: the word and `count` argument lines, the NUL, then the reply.
int Exchange(QuarnelConnector cnt, const char* word, const char* const* args, int count, char** result) {
  // Checked first because the next statement writes through it; from then on every failure leaves
  // nullptr in *result.
  if (result == nullptr) return -1;
  *result = nullptr;
  if (cnt == nullptr) return -1;
  try {
    std::string request = word;
    for (int i = 0; i < count; ++i) {
      // Arguments are checked while the request is still being built, so a null one fails before
      // anything is sent.
      if (args[i] == nullptr) return -1;
      request += '\n';
      request += args[i];
    }
    // The NUL is part of the request and counts towards the bound: login with ann and pw makes 5 +
    // 1 + 3 + 1 + 2 + 1 = 13 bytes.
    request += '\0';
    if (request.size() > kQnMaxRequestBytes) return -1;
    if (!SendAll(cnt->sock, request.data(), request.size())) return -1;
    std::string reply;
    if (!ReceiveAll(cnt->sock, &reply)) return -1;
    *result = CopyText(reply);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return *result == nullptr ? -1 : 0;
}

}  // namespace

int qn_connect(const char* host, int port, QuarnelConnector cnt) {
  if (host == nullptr || cnt == nullptr) return -1;
  cnt->sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (cnt->sock < 0) return -1;
  std::memset(&cnt->servaddr, 0, sizeof(cnt->servaddr));
  cnt->servaddr.sin_family = AF_INET;
  cnt->servaddr.sin_port = htons(static_cast<uint16_t>(port));
  int connected = -1;
  // Only a dotted IPv4 address is accepted; for a host name inet_pton returns 0, connected stays
  // -1 and the cleanup below runs.
  if (inet_pton(AF_INET, host, &cnt->servaddr.sin_addr) == 1) {
    do {
      connected = connect(cnt->sock, reinterpret_cast<const sockaddr*>(&cnt->servaddr), sizeof(cnt->servaddr));
    } while (connected < 0 && errno == EINTR);
  }
  if (connected < 0) {
    close(cnt->sock);
    // -1 marks the record as closed, so a later qn_disconnect does not close a descriptor number
    // that may since have been reused.
    cnt->sock = -1;
    return -1;
  }
  return 0;
}

int qn_disconnect(QuarnelConnector cnt) {
  if (cnt == nullptr) return -1;
  if (cnt->sock >= 0) close(cnt->sock);
  cnt->sock = -1;
  return 0;
}

int qn_get_status(QuarnelConnector cnt, char** result) { return Exchange(cnt, "get_status", nullptr, 0, result); }
int qn_get_login_status(QuarnelConnector cnt, char** result) {
  return Exchange(cnt, "login_status", nullptr, 0, result);
}
int qn_logout(QuarnelConnector cnt, char** result) { return Exchange(cnt, "logout", nullptr, 0, result); }
int qn_get_name(QuarnelConnector cnt, char** result) { return Exchange(cnt, "get_name", nullptr, 0, result); }
int qn_get_host_name(QuarnelConnector cnt, char** result) { return Exchange(cnt, "get_hostname", nullptr, 0, result); }
int qn_get_rf_list(QuarnelConnector cnt, char** result) { return Exchange(cnt, "get_rf_list", nullptr, 0, result); }
int qn_get_port(QuarnelConnector cnt, char** result) { return Exchange(cnt, "get_port", nullptr, 0, result); }

// Array order is the order of the argument lines, and the count passed must match the array's
// length.
int qn_login(QuarnelConnector cnt, const char* user, const char* password, char** result) {
  const char* const args[] = {user, password};
  return Exchange(cnt, "login", args, 2, result);
}
int qn_register(QuarnelConnector cnt, const char* user, const char* password, char** result) {
  const char* const args[] = {user, password};
  return Exchange(cnt, "register", args, 2, result);
}
int qn_edit_rf_list(QuarnelConnector cnt, const char* id, const char* path, char** result) {
  const char* const args[] = {id, path};
  return Exchange(cnt, "edit_rf_list", args, 2, result);
}
int qn_set_name(QuarnelConnector cnt, const char* name, char** result) {
  const char* const args[] = {name};
  return Exchange(cnt, "set_name", args, 1, result);
}
int qn_set_port(QuarnelConnector cnt, const char* port, char** result) {
  const char* const args[] = {port};
  return Exchange(cnt, "set_port", args, 1, result);
}
