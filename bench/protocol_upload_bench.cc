// Upload of one large file over loopback TLS with the upload request, in the
// chunk sizes of the apps (64 KiB and 1 MiB frames): the request, the
// accepted reply, the chunks, the completion and its reply, and the stored
// file moved into a library folder. MB/s, and the server's CPU seconds per
// GiB: the process's CPU time less the client thread's (the client reads
// the file and encrypts; what is left is the server's decryption, framing
// and writing).
//
// The file: $QN_BENCH_FILE when set (bench/upload_vs_nginx.sh passes the
// file nginx receives), else a file of $QN_BENCH_FILE_MB MiB (default 1024)
// of pseudo-random bytes made in a temporary folder. Each stored copy is
// removed again outside the timed part.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench_library.h"
#include "transfer_bench.h"

namespace {

constexpr std::int64_t kFolderId = 7101;

qn_test::Bytes SetFileRequest(std::uint64_t size, const std::string& name) {
  const std::string text(36, 'B');
  qn_test::Bytes payload(text.begin(), text.end());
  for (std::uint64_t value : {size, static_cast<std::uint64_t>(kFolderId)}) {
    qn_test::AppendBE32(payload, static_cast<std::uint32_t>(value >> 32));
    qn_test::AppendBE32(payload, static_cast<std::uint32_t>(value));
  }
  payload.insert(payload.end(), name.begin(), name.end());
  return qn_bench::Signed(0xC6, payload, {text, std::to_string(size), std::to_string(kFolderId), name});
}

struct Environment {
  Environment() {
    file = qn_bench::BenchFile(library.root(), "upload.bin");
    file_size = std::filesystem::file_size(file);
    folder = library.root() / "uploads";
    std::filesystem::create_directories(folder);
    qn_bench::Execute(library.database(), "INSERT INTO t_resources (id, parentId, path, type, libType) VALUES (" +
                                              std::to_string(kFolderId) + ", 1, '" + folder.string() + "', 'd', 15)");
    library.Listen();
  }

  qn_bench::LibraryBenchEnvironment library;
  std::filesystem::path file;
  std::filesystem::path folder;
  std::uint64_t file_size = 0;
};

Environment& Env() {
  static Environment environment;
  return environment;
}

// Reads one reply frame and, unless it is an error, its signature; its type.
int ReadReply(qn_test::TlsTestClient& client) {
  auto head = client.ReadExactly(5);
  if (!head) return -1;
  const std::uint32_t length = qn_test::ReadBE32(head->data() + 1);
  const bool error = (*head)[0] == 0xFF && length == 1;
  if (!client.ReadExactly(length + (error ? 0 : 27))) return -1;
  return (*head)[0];
}

// One whole upload of the file in chunks of `chunk` bytes; false on any
// failure.
bool Upload(qn_test::TlsTestClient& client, const Environment& env, std::size_t chunk) {
  if (!client.Send(SetFileRequest(env.file_size, "upload.bin")) || ReadReply(client) != 0xC7) return false;
  const int fd = ::open(env.file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<std::uint8_t> frame(5 + chunk);
  frame[0] = 0xC8;
  bool ok = true;
  for (std::uint64_t sent = 0; ok && sent < env.file_size;) {
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk, env.file_size - sent));
    ok = ::pread(fd, frame.data() + 5, n, static_cast<off_t>(sent)) == static_cast<ssize_t>(n);
    for (int i = 0; i < 4; ++i) frame[1 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    ok = ok && client.Send(frame.data(), 5 + n);
    sent += n;
  }
  ::close(fd);
  const qn_test::Bytes complete{0xC9, 0, 0, 0, 0};
  return ok && client.Send(complete) && ReadReply(client) == 0xCA;
}

void BM_Upload(benchmark::State& state) {
  Environment& env = Env();
  const auto chunk = static_cast<std::size_t>(state.range(0));
  const auto stored = env.folder / "upload.bin";
  qn_bench::ServerCpu serverCpu;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    qn_test::TlsTestClient client;
    if (!client.Connect("127.0.0.1", env.library.port())) {
      state.SkipWithError("connect failed");
      break;
    }
    serverCpu.Start();
    const bool ok = Upload(client, env, chunk);
    serverCpu.Stop();
    if (!ok || std::filesystem::file_size(stored) != env.file_size) {
      state.SkipWithError("upload failed");
      break;
    }
    bytes += env.file_size;
    state.SetLabel(client.version_text() + " " + client.cipher());
    state.PauseTiming();
    std::filesystem::remove(stored);
    ::sync();  // no writeback of this copy competes with the next
    state.ResumeTiming();
  }
  qn_bench::ReportTransfer(state, bytes, serverCpu);
}
BENCHMARK(BM_Upload)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
