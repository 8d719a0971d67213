#pragma once
// QNRequestGetFile: copies one file of another server of the account into a
// local folder. It sends the signed get-file request 0xC3 for a resource id
// from offset 0, checks the signature of the file-details reply (made with
// the account's salt, so both servers of the account compute the same key),
// checks the free space, and writes the chunks into a new hidden file in the
// folder as they arrive, straight from the receive buffer. When the whole
// announced size is in, the file is renamed to the name asked for, replacing
// a file of that name in one step (a folder of that name is refused before
// anything is written), and success is set. Any failure (a refused details
// reply, a name that is not one plain component, too little space, a failed
// write, an error reply, the peer closing, going silent or sending a frame
// slower than the io time-out, Stop) ends the exchange with success false
// and the hidden file is removed when the connection ends, so nothing
// partial is ever left under a real name.
//
// Threads as in QNRequestBase: Start on the caller's thread, everything else
// (file-system work and disk writes included) on the connection's read
// thread, one frame at a time, so the file and the counters need no lock.

#include <cstdint>
#include <string>

#include "protocol/qn_download_file.h"
#include "protocol/qn_request_base.h"

class QNRequestGetFile : public QNRequestBase {
 public:
  QNRequestGetFile(const std::string& host, int port, const std::string& remoteUuid,
                   const QNTransportSettings& settings = {});
  ~QNRequestGetFile() override;

  void set_client_db_version(const std::string& version) { client_db_version_ = version; }
  void set_source_resource_id(std::uint64_t id) { source_resource_id_ = id; }
  void set_file_name(const std::string& name) { file_name_ = name; }
  void set_folder_path(const std::string& path) { folder_path_ = path; }

  // Where the copy was stored; empty unless it succeeded. Read it in or
  // after the request-finished callback.
  const std::string& stored_path() const { return file_.stored_path(); }

  bool ValidateRequestSignature(QNMsgServerBase* frame, QNMsgSignature* signature) override;

 protected:
  bool ExecuteRequest() override;
  bool ParseMessage(QNMsgServerBase* frame, unsigned size, unsigned& consumed) override;
  bool ProcessMessage(QNMsgServerBase* frame, unsigned size, unsigned& consumed) override;
  // However the exchange ended, a file not stored goes now.
  void ConnectionEnded() override;

 private:
  void HandleFileDetails(const std::uint8_t* frame, unsigned size);
  void HandleChunk(const std::uint8_t* frame);
  // Checks the folder and the space and creates the file; false with the
  // error code to send.
  bool OpenTarget(std::uint8_t& errorCode);
  void Complete();
  // Ends the exchange as failed: the hidden file goes, the code goes to the
  // peer, the connection closes.
  void Fail(std::uint8_t errorCode);

  std::string client_db_version_;
  std::uint64_t source_resource_id_ = 0;
  std::string file_name_;
  std::string folder_path_;
  bool details_received_ = false;
  std::uint64_t received_ = 0;
  std::uint64_t expected_ = 0;
  QNDownloadFile file_;
};
