#pragma once
// QNRequest: one signed call of the cloud web service. It owns the form
// fields, the transfer (a libcurl easy handle made and released inside
// Perform), the reply buffers and the parsed reply.
//
// Threads: a request object belongs to the one thread that constructs,
// performs and destroys it; any number of requests run at once on different
// threads. Perform blocks that thread, but never longer than the connect and
// total time-outs of the settings, and holds at most the reply cap in memory.
//
// Use: construct; setters (each once); Perform (once); result accessors.
// Nothing throws out of it.

#include <cstddef>
#include <memory>
#include <string>

#include "common/json_parser.h"
#include "common/qn_json_type_base.h"
#include "common/qn_request_data.h"
#include "daemon/qn_request_interface.h"
#include "daemon/qn_request_settings.h"

class QNPreferences;

// Used when the setting "CwsURL" is empty or the settings are absent. TLS
// with libcurl's own certificate and host checks: the form carries the
// password digest and the session id.
inline constexpr char QN_DEFAULT_CWS_ADDRESS[] = "https://cws.invalid";

class QNRequest : public QNRequestInterface {
 public:
  // A growable reply buffer, always NUL-terminated so the body reads as text,
  // with an upper bound: an append past it is refused.
  class QNRequestMemoryStruct {
   public:
    explicit QNRequestMemoryStruct(std::size_t limit = QNRequestSettings::kDefaultMaxReplySize);
    QNRequestMemoryStruct(const QNRequestMemoryStruct&) = delete;
    QNRequestMemoryStruct& operator=(const QNRequestMemoryStruct&) = delete;
    virtual ~QNRequestMemoryStruct() = default;

    // False, keeping what it holds, when the bytes would pass the limit.
    [[nodiscard]] bool Append(const char* bytes, std::size_t count);
    const char* data() const { return bytes_.c_str(); }
    std::size_t size() const { return bytes_.size(); }
    bool overflowed() const { return overflowed_; }

   private:
    std::string bytes_;
    std::size_t limit_;
    bool overflowed_ = false;
  };

  QNRequest();
  ~QNRequest() override;
  QNRequest(const QNRequest&) = delete;
  QNRequest& operator=(const QNRequest&) = delete;

  // Every cloud call is a POST.
  QNRequestSettings::QNRequestMethod request_method() const override;

  // A name already present keeps its first value.
  void AddField(const std::string& name, const std::shared_ptr<QNJsonTypeBase>& value);

  // True when the HTTP exchange completed (whatever its status code); the
  // cloud's verdict is success() afterwards.
  [[nodiscard]] bool Perform();
  bool success() const { return success_; }

  // What the last Perform used (its URL, body and bounds).
  const QNRequestSettings& settings() const { return settings_; }

  // The base address: "CwsURL" as written when set, else the default.
  static std::string BaseAddress(const QNPreferences* preferences);

 protected:
  // Parses the body and sets the success flag from "stat"; Perform only.
  void ProcessResponseBase();
  void set_success(bool success) { success_ = success; }

  // The reply node of that name, or empty.
  std::shared_ptr<JSON::JSONNode> ResponseNode(const std::string& name) const;
  // True, with its text, when the node exists and is a string.
  bool ResponseString(const std::string& name, std::string& text) const;
  // The node's text whatever its type (a number reads as empty); empty when
  // the node is missing, which exists() tells apart.
  std::string ResponseText(const std::string& name, bool& exists) const;
  const JSON::JSONParser& response() const { return parser_; }

 private:
  bool Transfer();
  void ApplyPreferences(const QNPreferences* preferences);

  bool success_ = false;
  JSON::JSONParser parser_;
  QNRequestSettings settings_;
  QNRequestData fields_;
  std::unique_ptr<QNRequestMemoryStruct> header_;
  std::unique_ptr<QNRequestMemoryStruct> body_;
};

// libcurl's receive function for the reply header and body: appends to the
// QNRequestMemoryStruct given as buffer. Returns the bytes taken; 0 (which
// aborts the transfer) past the buffer's limit.
std::size_t WriteMemoryCallback(char* data, std::size_t size, std::size_t count, void* buffer);
