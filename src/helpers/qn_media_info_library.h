#pragma once
// MediaInfoLib, loaded at run time by its library name, and one MediaInfo
// handle of it. The library is looked up by the system's search path only:
// never in the current directory or another folder a peer could write to.
//
// Without the library the handle is empty: Option answers "Unable to load "
// + the library name, Open fails and Get gives "". The library stays loaded
// until the process ends (its static state is not made to be unloaded).
//
// Thread-safety: none; the handle keeps the state of the open file. The
// media-info helper uses it under its mutex.

#include <cstddef>
#include <string>

class QNMediaInfoLibrary {
 public:
  static constexpr const char* kQNMediaInfoLibraryName = "libmediainfo.so.0";

  // Loads the library (when not yet loaded) and makes a handle.
  explicit QNMediaInfoLibrary(std::string libraryName = kQNMediaInfoLibraryName);
  QNMediaInfoLibrary(const QNMediaInfoLibrary&) = delete;
  QNMediaInfoLibrary& operator=(const QNMediaInfoLibrary&) = delete;
  ~QNMediaInfoLibrary();

  // True when the library and its functions were found. A second call after
  // a successful load does nothing more.
  bool Load();
  bool IsLoaded() const { return handle_ != nullptr; }

  std::string Option(const std::string& option, const std::string& value = "");
  // 1 when the file was opened, 0 otherwise.
  size_t Open(const std::string& path);
  void Close();
  // The text of a parameter of the general stream (stream 0), looked up by
  // name; "" when absent.
  std::string GetGeneral(const std::string& parameter);

  // The library's functions (defined where they are bound).
  struct Functions;

 private:
  std::string libraryName_;
  const Functions* functions_ = nullptr;
  void* handle_ = nullptr;
};
