/*
 * Binds six C functions of a shared library at run time and wraps one handle made by them.
 * LoadFunctions keeps one function table per library name in a process-wide map under its own
 * mutex, so several objects can share a table while each owns its handle. The other methods test
 * that handle first and fall back to a fixed answer when it is null.
 */
#include "helpers/qn_media_info_library.h"

#include <dlfcn.h>

#include <map>
#include <utility>

#include "common/qn_logger.h"
#include "common/qn_mutex.h"
#include "common/qn_thread_annotations.h"

// The C interface of MediaInfoLib ("A" functions: 8-bit texts).
struct QNMediaInfoLibrary::Functions {
  void* (*New)();
  void (*Delete)(void*);
  size_t (*Open)(void*, const char*);
  void (*Close)(void*);
  const char* (*Get)(void*, int streamKind, size_t streamNumber, const char* parameter, int infoKind, int searchKind);
  const char* (*Option)(void*, const char* option, const char* value);
};

namespace {

// Stream and info kinds of the C interface.
constexpr int kStreamGeneral = 0;
constexpr int kInfoName = 0;
constexpr int kInfoText = 1;

template <typename F>
bool Bind(void* library, const char* name, F& function) {
  function = reinterpret_cast<F>(::dlsym(library, name));
  return function != nullptr;
}

// Loaded libraries by name, for the life of the process.
QNMutex loaded_mutex;
// Map entries keep their address when others are added, and none is erased, so LoadFunctions can
// return a pointer that stays valid after the mutex is released.
std::map<std::string, QNMediaInfoLibrary::Functions> loaded GUARDED_BY(loaded_mutex);

const QNMediaInfoLibrary::Functions* LoadFunctions(const std::string& name) {
  QNLockGuard<QNMutex> lock(loaded_mutex);
  if (auto found = loaded.find(name); found != loaded.end()) return &found->second;
  // A bare library name: dlopen searches only the system's library path.
  void* library = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    // dlerror clears its message once read, so it is called a single time and the pointer kept.
    const char* error = ::dlerror();
    QN_LOG_DEBUG("Cannot load " << name << ": " << (error != nullptr ? error : ""));
    return nullptr;
  }
  QNMediaInfoLibrary::Functions functions{};
  // The table is stored only once all six names are bound, so callers need no null check per
  // function. A failure is not remembered: the next call tries the library again.
  if (!Bind(library, "MediaInfoA_New", functions.New) || !Bind(library, "MediaInfoA_Delete", functions.Delete) ||
      !Bind(library, "MediaInfoA_Open", functions.Open) || !Bind(library, "MediaInfoA_Close", functions.Close) ||
      !Bind(library, "MediaInfoA_Get", functions.Get) || !Bind(library, "MediaInfoA_Option", functions.Option)) {
    QN_LOG_ERROR("Library " << name << " lacks the MediaInfo functions");
    ::dlclose(library);
    return nullptr;
  }
  return &loaded.emplace(name, functions).first->second;
}

}  // namespace

// Load's result is dropped here; a later Load call retries as long as the handle is null.
QNMediaInfoLibrary::QNMediaInfoLibrary(std::string libraryName) : libraryName_(std::move(libraryName)) { Load(); }

QNMediaInfoLibrary::~QNMediaInfoLibrary() {
  // A non-null handle implies that functions_ is set, since Load makes the handle through it.
  if (handle_ != nullptr) functions_->Delete(handle_);
}

bool QNMediaInfoLibrary::Load() {
  if (handle_ != nullptr) return true;
  functions_ = LoadFunctions(libraryName_);
  if (functions_ == nullptr) return false;
  handle_ = functions_->New();
  return handle_ != nullptr;
}

std::string QNMediaInfoLibrary::Option(const std::string& option, const std::string& value) {
  if (handle_ == nullptr) return "Unable to load " + libraryName_;
  const char* answer = functions_->Option(handle_, option.c_str(), value.c_str());
  return answer != nullptr ? answer : "";
}

size_t QNMediaInfoLibrary::Open(const std::string& path) {
  if (handle_ == nullptr) return 0;
  return functions_->Open(handle_, path.c_str());
}

void QNMediaInfoLibrary::Close() {
  if (handle_ != nullptr) functions_->Close(handle_);
}

std::string QNMediaInfoLibrary::GetGeneral(const std::string& parameter) {
  if (handle_ == nullptr) return {};
  // The parameter is matched against field names, and the field's text is returned, copied into a
  // string.
  const char* text = functions_->Get(handle_, kStreamGeneral, 0, parameter.c_str(), kInfoText, kInfoName);
  return text != nullptr ? text : "";
}
