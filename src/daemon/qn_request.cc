/*
 * Signs a form, posts it with libcurl and interprets the JSON reply. Perform drives the sequence:
 * it loads the preferences into the settings, signs and serialises the fields, creates the reply
 * buffers and calls Transfer. During the transfer libcurl hands the received bytes to
 * WriteMemoryCallback, which fills those buffers. ProcessResponseBase then parses the body, sets
 * the success flag and hands over to the ProcessResponse hook. Signing salt, endpoint and hook
 * come from the derived class, so its fields must be set before Perform.
 */
#include "daemon/qn_request.h"

#include <curl/curl.h>

#include <atomic>
#include <limits>
#include <mutex>

#include "common/qn_constants.h"
#include "common/qn_json_type_string.h"
#include "common/qn_logger.h"
#include "common/qn_service_registry.h"
#include "daemon/qn_preferences.h"
#include "daemon/qn_request_signing.h"
#include "daemon/qn_service_settings.h"

namespace {

struct CurlEasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlEasyCleanup>;

// libcurl's process-wide set-up is not thread-safe: it runs once, before
// the first transfer of any thread, and is never undone (other threads may
// still be transferring when the process ends).
bool CurlReady() {
  // A failed set-up is not retried: ready stays false, and each later Transfer returns before it
  // creates a handle.
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    ready = rc == CURLE_OK;
    if (!ready) {
      QN_LOG_ERROR("Cannot initialise libcurl: " << curl_easy_strerror(rc));
    }
  });
  return ready;
}

long ToCurlMilliseconds(std::chrono::milliseconds value) {
  // 0 means "no time-out" to libcurl; a bound must stay a bound.
  if (value.count() <= 0) {
    return 1;
  }
  // Where long has 32 bits, 3000000000 ms would not fit and is cut to 2147483647.
  return value.count() > std::numeric_limits<long>::max() ? std::numeric_limits<long>::max()
                                                          : static_cast<long>(value.count());
}

}  // namespace

QNRequest::QNRequestMemoryStruct::QNRequestMemoryStruct(std::size_t limit) : limit_(limit) {}

bool QNRequest::QNRequestMemoryStruct::Append(const char* bytes, std::size_t count) {
  // Written as a subtraction so that the sum cannot wrap; the first test keeps limit_ - count from
  // going below zero. With a limit of 10 and 7 bytes held, 3 more fit (7 > 7 is false) and 4 are
  // refused (7 > 6).
  if (count > limit_ || bytes_.size() > limit_ - count) {
    overflowed_ = true;
    return false;
  }
  bytes_.append(bytes, count);
  return true;
}

std::size_t WriteMemoryCallback(char* data, std::size_t size, std::size_t count, void* buffer) {
  if (count != 0 && size > std::numeric_limits<std::size_t>::max() / count) {
    return 0;
  }
  const std::size_t total = size * count;
  auto* memory = static_cast<QNRequest::QNRequestMemoryStruct*>(buffer);
  // libcurl treats any count other than the one it offered as a write error, so a refused chunk
  // ends the transfer. An empty chunk also returns 0, which matches its size and is no error.
  return memory->Append(data, total) ? total : 0;
}

QNRequest::QNRequest() = default;
QNRequest::~QNRequest() = default;

QNRequestSettings::QNRequestMethod QNRequest::request_method() const { return QNRequestSettings::kQNRequestMethodPost; }

void QNRequest::AddField(const std::string& name, const std::shared_ptr<QNJsonTypeBase>& value) {
  fields_.AddField(name, value);
}

std::string QNRequest::BaseAddress(const QNPreferences* preferences) {
  if (preferences != nullptr) {
    std::string url = preferences->cws_url();
    if (!url.empty()) {
      return url;
    }
  }
  return QN_DEFAULT_CWS_ADDRESS;
}

void QNRequest::ApplyPreferences(const QNPreferences* preferences) {
  if (preferences == nullptr) {
    return;
  }
  // Replaces the whole settings object, so Perform sets the URL, method and form only after this
  // call.
  settings_ = CloudRequestSettingsFrom(*preferences);

  const std::string token = preferences->cws_client_token();
  if (token != QNRequestSigning::ClientToken()) {
    QNRequestSigning::SetClientToken(token);
  }
  if (token.empty()) {
    // There is no built-in token: the requests still go out, and the cloud
    // refuses them. Said once, not at every call.
    static std::atomic<bool> said{false};
    // exchange returns the previous value, so only one of several concurrent requests logs the
    // message.
    if (!said.exchange(true)) {
      QN_LOG_ERROR("No \"CwsClientToken\" configured: the cloud web service will refuse every request.");
    }
  }
}

bool QNRequest::Perform() {
  const auto preferences = QNServiceRegistry::RetriveService<QNPreferences>(kQNPreferencesServiceName);
  ApplyPreferences(preferences.get());
  settings_.set_url(BaseAddress(preferences.get()) + request_endpoint_url());
  settings_.set_method(request_method());

  // The signature covers the form as it stands before "sig" is added; the form is then serialised
  // again so that the body carries it.
  const std::string message = fields_.ToUrlString();
  AddField("sig", std::make_shared<QNJsonTypeString>(QNRequestSigning::MakeSignature(signature_salt(), message)));
  settings_.set_form_fields(fields_.ToUrlString());

  // Header and body each get the full cap, counted separately.
  header_ = std::make_unique<QNRequestMemoryStruct>(settings_.max_reply_size());
  body_ = std::make_unique<QNRequestMemoryStruct>(settings_.max_reply_size());

  const bool transferred = Transfer();
  success_ = transferred;
  if (transferred) {
    ProcessResponseBase();
  }
  return transferred;
}

bool QNRequest::Transfer() {
  if (!CurlReady()) {
    return false;
  }
  CurlHandle curl(curl_easy_init());
  if (!curl) {
    QN_LOG_ERROR("Cannot create a transfer for " << request_endpoint_url());
    return false;
  }
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, settings_.url().c_str());
  // One callback serves both streams; the two data pointers below decide which buffer receives the
  // bytes.
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, WriteMemoryCallback);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, WriteMemoryCallback);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, header_.get());
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, body_.get());
  // Time-outs in a threaded program need libcurl to leave signals alone.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, ToCurlMilliseconds(settings_.connect_timeout()));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, ToCurlMilliseconds(settings_.total_timeout()));
  // Lets libcurl refuse a reply whose announced size is too large; the limit in Append also covers
  // replies that announce none.
  curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(settings_.max_reply_size()));

  switch (settings_.method()) {
    case QNRequestSettings::kQNRequestMethodPost:
      // The size must be set before the copy: libcurl uses it to know how many bytes to take, and
      // would otherwise stop at the first NUL.
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(settings_.form_fields().size()));
      curl_easy_setopt(handle, CURLOPT_COPYPOSTFIELDS, settings_.form_fields().c_str());
      break;
    case QNRequestSettings::kQNRequestMethodGet:
      curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
      break;
    default:
      return false;
  }

  const CURLcode rc = curl_easy_perform(handle);
  // An HTTP error status such as 404 also ends here, as libcurl is not asked to fail on it.
  if (rc == CURLE_OK) {
    return true;
  }
  // A chunk refused by Append surfaces only as a general write error, so the buffer flags are what
  // identify an oversized reply.
  if (body_->overflowed() || header_->overflowed() || rc == CURLE_FILESIZE_EXCEEDED) {
    QN_LOG_WARN("Cloud reply to " << request_endpoint_url() << " is larger than " << settings_.max_reply_size()
                                  << " bytes; dropped.");
  } else {
    QN_LOG_DEBUG("Cloud request " << request_endpoint_url() << " failed: " << curl_easy_strerror(rc));
  }
  return false;
}

void QNRequest::ProcessResponseBase() {
  if (parser_.parse(body_->data(), static_cast<unsigned>(body_->size())) != 0) {
    success_ = false;
    return;
  }
  std::string stat;
  // Set before the hook runs, so a derived class can replace the verdict. The hook runs for any
  // reply that parses, even when "stat" is not "ok".
  success_ = ResponseString("stat", stat) && stat == "ok";
  ProcessResponse();
}

std::shared_ptr<JSON::JSONNode> QNRequest::ResponseNode(const std::string& name) const { return parser_.node(name); }

bool QNRequest::ResponseString(const std::string& name, std::string& text) const {
  const auto found = parser_.node(name);
  if (!found || found->type != JSON::JSONNodeTypeString) {
    return false;
  }
  text = found->stringValue;
  return true;
}

std::string QNRequest::ResponseText(const std::string& name, bool& exists) const {
  const auto found = parser_.node(name);
  exists = static_cast<bool>(found);
  return found && found->type == JSON::JSONNodeTypeString ? found->stringValue : std::string();
}
