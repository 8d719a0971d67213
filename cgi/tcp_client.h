#pragma once
// Client side of the daemon's service control protocol: one TCP connection
// per request, the command word and its argument lines joined by line feeds
// and ended by a NUL byte, one JSON reply that ends when the daemon closes
// the connection. The caller owns the connector record (allocates it before
// qn_connect, frees it after qn_disconnect); these functions never allocate
// or free it. Single-threaded use; no time-outs: the daemon runs a command
// (a log-in restarts all its services) before it answers.
//
// Every function returns 0 on success and -1 on failure. A request function
// stores into *result a newly allocated copy of the reply (the caller frees
// it with free()), or nullptr on failure. Requests longer than
// kQnMaxRequestBytes and replies longer than kQnMaxReplyBytes fail whole
// instead of travelling cut.

#include <netinet/in.h>

#include <cstddef>

struct _QuarnelConnector_ {
  int sock;
  short port;  // kept for the record's layout; unused
  struct sockaddr_in servaddr;
};
typedef struct _QuarnelConnector_* QuarnelConnector;

// The request bound is the one the daemon's control port reads; replies are
// short JSON texts, and their bound only stops a runaway peer.
constexpr size_t kQnMaxRequestBytes = 64 * 1024;
constexpr size_t kQnMaxReplyBytes = 64 * 1024;

int qn_connect(const char* host, int port, QuarnelConnector cnt);
int qn_disconnect(QuarnelConnector cnt);

int qn_get_status(QuarnelConnector cnt, char** result);
int qn_get_login_status(QuarnelConnector cnt, char** result);
int qn_logout(QuarnelConnector cnt, char** result);
int qn_get_name(QuarnelConnector cnt, char** result);
int qn_get_host_name(QuarnelConnector cnt, char** result);
int qn_get_rf_list(QuarnelConnector cnt, char** result);
int qn_get_port(QuarnelConnector cnt, char** result);

int qn_login(QuarnelConnector cnt, const char* user, const char* password, char** result);
int qn_register(QuarnelConnector cnt, const char* user, const char* password, char** result);
int qn_edit_rf_list(QuarnelConnector cnt, const char* id, const char* path, char** result);
int qn_set_name(QuarnelConnector cnt, const char* name, char** result);
int qn_set_port(QuarnelConnector cnt, const char* port, char** result);
