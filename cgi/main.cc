// The admin page's actions: each run reads the form field "action", asks the
// daemon's control port once and writes one text/plain reply, the daemon's
// JSON passed on unchanged or an error text of the page's own. No state
// between runs, no threads; every run exits with status 0.

#include <cstdlib>
#include <cstring>
#include <memory>

#include "cgi_form.h"
#include "cgi_origin.h"
#include "tcp_client.h"

int cgiMain();
char* getFormString(const char* name);
void HandleSubmitLogin();
void HandleSubmitLogout();
void HandleSubmitRegister();
void HandleSubmitGetStatus();
void HandleSubmitLoginStatus();
void HandleSubmitGetName();
void HandleSubmitSetName();
void HandleSubmitGetHostName();
void HandleSubmitGetRootFolderList();
void HandleSubmitEditRootFolderList();
void HandleSubmitGetPort();
void HandleSubmitSetPort();

namespace {

constexpr char kControlHost[] = "127.0.0.1";
constexpr int kServiceControlListenPort = 8888;
// Lets tests point the page at a stand-in control port. The web server
// passes its own environment on; request headers arrive only as HTTP_*
// variables, so a visitor cannot set this one.
constexpr char kControlPortVariable[] = "QUARNEL_CONTROL_PORT";

struct FreeDeleter {
  void operator()(void* memory) const { std::free(memory); }
};
using OwnedText = std::unique_ptr<char, FreeDeleter>;
using OwnedConnector = std::unique_ptr<_QuarnelConnector_, FreeDeleter>;

// The reply texts of one action, byte for byte (their blanks differ on
// purpose: front ends compare them as they are). get_status alone tells the
// failing step apart; every other action gives `failure` for all of them.
struct ActionReplies {
  const char* fields;  // a field the action needs is missing
  const char* failure;
  const char* outOfMemory = nullptr;
  const char* connectFailure = nullptr;
  const char* nullReply = nullptr;
};

constexpr char kAccountFieldsReply[] = R"({"value":"ERR","user":"","password":""})";
constexpr char kAccountFailureReply[] = R"({"value":"ERR","user":"", "password":""})";
constexpr char kNameFailureReply[] = R"({"value":"ERR", "name":""})";
constexpr char kErrReply[] = R"({"value":"ERR"})";

const ActionReplies kLoginReplies{kAccountFieldsReply, kAccountFailureReply};
const ActionReplies kLoginStatusReplies{nullptr, kAccountFailureReply};
const ActionReplies kPlainReplies{kErrReply, kErrReply};
const ActionReplies kGetNameReplies{nullptr, kNameFailureReply};
const ActionReplies kSetNameReplies{R"({"value":"ERR","name":""})", R"({"value":"ERR","name":""})"};
const ActionReplies kRootFolderListReplies{nullptr, R"({"value":"ERR", "list":[]})"};
const ActionReplies kGetPortReplies{nullptr, R"({"value":"ERR", "port":""})"};
const ActionReplies kStatusReplies{nullptr, R"({"value":"ERR", "info":"CGI server action failure!", "ready":"NO"})",
                                   R"({"value":"ERR", "info":"CGI out of memory!", "ready":"NO"})",
                                   R"({"value":"ERR", "info":"CGI connect failure!", "ready":"NO"})",
                                   R"({"value":"ERR", "info":"Null buffer received!", "ready":"NO"})"};

const char* OrFailure(const char* specific, const ActionReplies& replies) {
  return specific != nullptr ? specific : replies.failure;
}

int ControlPort() {
  const char* text = std::getenv(kControlPortVariable);
  if (text == nullptr || *text == '\0') return kServiceControlListenPort;
  char* end = nullptr;
  const long port = std::strtol(text, &end, 10);
  if (*end != '\0' || port < 1 || port > 65535) return kServiceControlListenPort;
  return static_cast<int>(port);
}

// A request function of tcp_client with the action's field texts, in the
// order of the action's field names.
using Request = int (*)(QuarnelConnector cnt, const char* const* fields, char** result);

constexpr int kMaxFields = 2;

// Whether an action changes the daemon's state (and so needs evidence that
// the request comes from the admin page itself).
enum class Effect { kReadOnly, kChangesState };

struct Action {
  const char* fieldNames[kMaxFields];
  int fieldCount;
  Request request;
  const ActionReplies& replies;
  Effect effect;
};

void Write(const char* text) { std::fputs(text, cgiOut); }

// The pattern every action follows: fields, connector, connection, one
// request, one reply text.
void RunAction(const Action& action) {
  const ActionReplies& replies = action.replies;
  // A request from another web page gets the reply of a request that failed.
  if (!cgiRequestIsAllowed(action.effect == Effect::kChangesState)) {
    Write(replies.failure);
    return;
  }
  OwnedText fields[kMaxFields];
  const char* texts[kMaxFields] = {};
  for (int i = 0; i < action.fieldCount; ++i) {
    fields[i].reset(getFormString(action.fieldNames[i]));
    texts[i] = fields[i].get();
  }
  for (int i = 0; i < action.fieldCount; ++i) {
    if (texts[i] == nullptr) {
      Write(replies.fields);
      return;
    }
  }
  OwnedConnector connector(static_cast<QuarnelConnector>(std::malloc(sizeof(_QuarnelConnector_))));
  if (!connector) {
    Write(OrFailure(replies.outOfMemory, replies));
    return;
  }
  if (qn_connect(kControlHost, ControlPort(), connector.get()) != 0) {
    Write(OrFailure(replies.connectFailure, replies));
    return;
  }
  char* rawReply = nullptr;
  const int status = action.request(connector.get(), texts, &rawReply);
  const OwnedText reply(rawReply);
  if (status != 0) {
    Write(replies.failure);
  } else if (!reply || reply.get()[0] == '\0') {
    // A daemon that closed without a word did not answer the request.
    Write(OrFailure(replies.nullReply, replies));
  } else {
    Write(reply.get());
  }
  (void)qn_disconnect(connector.get());
}

struct ActionWord {
  const char* word;
  void (*handler)();
};

// Compared in this order; the first exact match runs.
const ActionWord kActions[] = {
    {"login", HandleSubmitLogin},
    {"logout", HandleSubmitLogout},
    {"register", HandleSubmitRegister},
    {"get_status", HandleSubmitGetStatus},
    {"login_status", HandleSubmitLoginStatus},
    {"get_name", HandleSubmitGetName},
    {"set_name", HandleSubmitSetName},
    {"get_hostname", HandleSubmitGetHostName},
    {"get_rf_list", HandleSubmitGetRootFolderList},
    {"edit_rf_list", HandleSubmitEditRootFolderList},
    {"get_port", HandleSubmitGetPort},
    // The page's word for the port change; the daemon's word is "set_port".
    {"set_set", HandleSubmitSetPort},
};

}  // namespace

char* getFormString(const char* name) {
  int size = 0;
  if (cgiFormStringSpaceNeeded(name, &size) != cgiFormSuccess) return nullptr;
  OwnedText buffer(static_cast<char*>(std::malloc(static_cast<size_t>(size))));
  if (!buffer) return nullptr;
  switch (cgiFormStringNoNewlines(name, buffer.get(), size)) {
    case cgiFormSuccess:
      return buffer.release();
    case cgiFormEmpty:
      buffer.get()[0] = '\0';
      return buffer.release();
    default:
      return nullptr;
  }
}

void HandleSubmitLogin() {
  RunAction({{"user", "password"},
             2,
             [](QuarnelConnector c, const char* const* f, char** r) { return qn_login(c, f[0], f[1], r); },
             kLoginReplies,
             Effect::kChangesState});
}

void HandleSubmitLogout() {
  RunAction({{},
             0,
             [](QuarnelConnector c, const char* const*, char** r) { return qn_logout(c, r); },
             kPlainReplies,
             Effect::kChangesState});
}

void HandleSubmitRegister() {
  RunAction({{"user", "password"},
             2,
             [](QuarnelConnector c, const char* const* f, char** r) { return qn_register(c, f[0], f[1], r); },
             kLoginReplies,
             Effect::kChangesState});
}

void HandleSubmitGetStatus() {
  RunAction({{},
             0,
             [](QuarnelConnector c, const char* const*, char** r) { return qn_get_status(c, r); },
             kStatusReplies,
             Effect::kReadOnly});
}

void HandleSubmitLoginStatus() {
  RunAction({{},
             0,
             [](QuarnelConnector c, const char* const*, char** r) { return qn_get_login_status(c, r); },
             kLoginStatusReplies,
             Effect::kReadOnly});
}

void HandleSubmitGetName() {
  RunAction({{},
             0,
             [](QuarnelConnector c, const char* const*, char** r) { return qn_get_name(c, r); },
             kGetNameReplies,
             Effect::kReadOnly});
}

void HandleSubmitSetName() {
  RunAction({{"name"},
             1,
             [](QuarnelConnector c, const char* const* f, char** r) { return qn_set_name(c, f[0], r); },
             kSetNameReplies,
             Effect::kChangesState});
}

void HandleSubmitGetHostName() {
  RunAction({{},
             0,
             [](QuarnelConnector c, const char* const*, char** r) { return qn_get_host_name(c, r); },
             kGetNameReplies,
             Effect::kReadOnly});
}

void HandleSubmitGetRootFolderList() {
  RunAction({{},
             0,
             [](QuarnelConnector c, const char* const*, char** r) { return qn_get_rf_list(c, r); },
             kRootFolderListReplies,
             Effect::kReadOnly});
}

void HandleSubmitEditRootFolderList() {
  RunAction({{"id", "path"},
             2,
             [](QuarnelConnector c, const char* const* f, char** r) { return qn_edit_rf_list(c, f[0], f[1], r); },
             kPlainReplies,
             Effect::kChangesState});
}

void HandleSubmitGetPort() {
  RunAction({{},
             0,
             [](QuarnelConnector c, const char* const*, char** r) { return qn_get_port(c, r); },
             kGetPortReplies,
             Effect::kReadOnly});
}

void HandleSubmitSetPort() {
  RunAction({{"port"},
             1,
             [](QuarnelConnector c, const char* const* f, char** r) { return qn_set_port(c, f[0], r); },
             kPlainReplies,
             Effect::kChangesState});
}

int cgiMain() {
  cgiHeaderContentType("text/plain");
  const OwnedText action(getFormString("action"));
  if (!action) {
    Write(R"({"value":"Action field not found!"})");
    return 0;
  }
  for (const ActionWord& entry : kActions) {
    if (std::strcmp(action.get(), entry.word) == 0) {
      entry.handler();
      return 0;
    }
  }
  Write(R"({"value":"Unknown action: )");
  cgiHtmlEscape(action.get());
  Write("\"}");
  return 0;
}
