// JSON bodies and helper frames, each beside the plain library doing the same
// work, so the ratio shows what our layer costs:
// - reading a "/server/getserver"-like reply of N servers (up to about 1 MB)
//   into the flat map, against RapidJSON's Document::Parse of the same text;
// - writing a body of 10,000 resource objects with ToJsonString (with and
//   without the UTF-8 repair), against RapidJSON's PrettyWriter directly;
// - request/reply exchanges with 300 KiB replies over the helper socket.

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/json_parser.h"
#include "common/qn_json_type_array.h"
#include "common/qn_json_type_bool.h"
#include "common/qn_json_type_int.h"
#include "common/qn_json_type_object.h"
#include "common/qn_json_type_string.h"
#include "common/qn_logger.h"
#include "common/qn_process_helper_socket.h"
#include "common/qn_request_data.h"
#include "common/qn_request_data_serializer.h"

namespace {

// Builds the text by hand so that both parsers get identical input. The index makes host names and
// uuids distinct, while the last part of the local address wraps at 250: server 251 gets
// 192.0.2.1.
std::string ServerListReply(int servers) {
  std::string text = R"({"stat":"ok","servers":[)";
  for (int i = 0; i < servers; ++i) {
    // The comma goes before every entry but the first, which leaves no trailing comma for a strict
    // parser to reject.
    if (i > 0) text += ',';
    const std::string n = std::to_string(i);
    text += R"({"hname":"nas-)" + n + R"(","uuid":"3F2504E0-4F89-11D3-9A0C-0305E82C)" + n + R"(","lip":"192.0.2.)" +
            std::to_string(i % 250) +
            R"(","eip":"198.51.100.7","rip":"203.0.113.9","lport":19500,"eport":"26534","rport":-1,)" +
            R"("features":"216","pc_type":"3","is_default":false,"is_free":true,"tcp":true})";
  }
  return text + "]}";
}

void BM_FlatMapParse(benchmark::State& state) {
  qn_log_level = -1;
  const std::string text = ServerListReply(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // A new parser per iteration, so building and freeing the map are both timed. The node look-up
    // below is part of the figure too.
    JSON::JSONParser parser;
    benchmark::DoNotOptimize(parser.parse(text.data(), static_cast<unsigned>(text.size())));
    benchmark::DoNotOptimize(parser.node("servers"));
  }
  // Turns the result into bytes per second, which lets replies of different lengths be compared.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["text_bytes"] = static_cast<double>(text.size());
}

void BM_RapidJsonDocumentParse(benchmark::State& state) {
  const std::string text = ServerListReply(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Also created afresh each time, so that allocation and release are counted as they are for
    // the flat map.
    rapidjson::Document doc;
    doc.Parse(text.data(), text.size());
    benchmark::DoNotOptimize(doc.HasParseError());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["text_bytes"] = static_cast<double>(text.size());
}

// 4096 servers make a text of about 1 MB.
BENCHMARK(BM_FlatMapParse)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Arg(4096);
BENCHMARK(BM_RapidJsonDocumentParse)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Arg(4096);

// The plain source data for both writers. BM_RapidJsonPrettyWriter reads it directly, while
// ListingBody first turns it into JSON value objects.
struct Resource {
  long long id;
  std::string name;
  std::string path;
  long long size;
  long long modified;
  bool favourite;
};

// Record i is fully determined by i, so separate calls give equal data. The ids start above the
// largest signed 32-bit value, 2147483647, hence the LL arithmetic. Records 0, 7, 14 and so on are
// favourites.
std::vector<Resource> Resources(int count) {
  std::vector<Resource> resources;
  resources.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const std::string name = "Holiday picture " + std::to_string(i) + ".jpg";
    resources.push_back(
        {3528632601LL + i, name, "/nasvol/md0/Pictures/2014/" + name, 1048576LL + i, 1400000000LL + i, i % 7 == 0});
  }
  return resources;
}

constexpr int kResourceCount = 10000;

// Makes seven shared objects per resource, the object itself and its six field values, so 10,000
// resources mean about 70,000 of them. The callers build this before the timed loop, so only the
// writing is measured. Names and keys must stay in step with BM_RapidJsonPrettyWriter.
std::unique_ptr<QNRequestData> ListingBody(const std::vector<Resource>& resources) {
  auto list = std::make_shared<QNJsonTypeArray>();
  for (const Resource& r : resources) {
    auto object = std::make_shared<QNJsonTypeObject>();
    object->AddField("id", std::make_shared<QNJsonTypeInt>(r.id));
    object->AddField("name", std::make_shared<QNJsonTypeString>(r.name));
    object->AddField("path", std::make_shared<QNJsonTypeString>(r.path));
    object->AddField("size", std::make_shared<QNJsonTypeInt>(r.size));
    object->AddField("mtime", std::make_shared<QNJsonTypeInt>(r.modified));
    object->AddField("favourite", std::make_shared<QNJsonTypeBool>(r.favourite));
    list->AddValue(object);
  }
  auto body = std::make_unique<QNRequestData>();
  body->AddField("resources", list);
  body->AddField("count", std::make_shared<QNJsonTypeInt>(static_cast<long long>(resources.size())));
  return body;
}

void WriteBody(benchmark::State& state, bool repair) {
  // The switch is static, so it applies to the serializer as a whole and not to this body alone.
  // It has to be set before the loop and put back afterwards.
  QNRequestDataSerializer::SetUtf8Repair(repair);
  auto body = ListingBody(Resources(kResourceCount));
  // Keeps the size of the last text. The body does not change between iterations, so that one size
  // stands for each of them.
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = body->ToJsonString();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  // Turns the repair on again, so that a benchmark run after the variant without it is not
  // affected.
  QNRequestDataSerializer::SetUtf8Repair(true);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_ToJsonString(benchmark::State& state) { WriteBody(state, true); }
void BM_ToJsonStringWithoutRepair(benchmark::State& state) { WriteBody(state, false); }

// The same document written straight from the records, keys already sorted.
void BM_RapidJsonPrettyWriter(benchmark::State& state) {
  const std::vector<Resource> resources = Resources(kResourceCount);
  size_t bytes = 0;
  for (auto _ : state) {
    // Buffer and writer are new in each iteration, so growing the buffer is paid for every time,
    // just as ToJsonString returns a new string every time.
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("count");
    writer.Int64(static_cast<int64_t>(resources.size()));
    writer.Key("resources");
    writer.StartArray();
    for (const Resource& r : resources) {
      writer.StartObject();
      writer.Key("favourite");
      writer.Bool(r.favourite);
      writer.Key("id");
      writer.Int64(r.id);
      writer.Key("mtime");
      writer.Int64(r.modified);
      writer.Key("name");
      // Passing the length saves RapidJSON a search for the terminator; the cast is needed because
      // its size type is narrower than size_t on 64-bit systems.
      writer.String(r.name.data(), static_cast<rapidjson::SizeType>(r.name.size()));
      writer.Key("path");
      writer.String(r.path.data(), static_cast<rapidjson::SizeType>(r.path.size()));
      writer.Key("size");
      writer.Int64(r.size);
      writer.EndObject();
    }
    writer.EndArray();
    writer.EndObject();
    // GetSize counts the JSON text without a terminating null, so it can be set against the string
    // size used in WriteBody.
    bytes = buffer.GetSize();
    benchmark::DoNotOptimize(buffer.GetString());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

BENCHMARK(BM_ToJsonString)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToJsonStringWithoutRepair)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJsonPrettyWriter)->Unit(benchmark::kMillisecond);

// One thumbnail-sized exchange per iteration: a small JSON request out, a
// 300 KiB reply back, over a real listening socket in a temporary folder.
void BM_HelperExchange300KiB(benchmark::State& state) {
  qn_log_level = -1;
  char pattern[] = "/tmp/qn-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string path = std::string(pattern) + "/" + QNProcessHelperSocket::kQNGDSocketName;
  // Three ends share one path: server listens, daemon connects as the client, and helper takes
  // over the accepted connection.
  QNProcessHelperSocket server(path);
  auto daemon = std::make_shared<QNProcessHelperSocket>(path);
  auto helper = std::make_shared<QNProcessHelperSocket>(path);
  // The order matters, as the path must be listening before the connect. One thread can do all
  // three steps because the system queues the pending connection until Accept collects it.
  if (!server.InitSocketServer() || !daemon->ConnectToServer() || !server.Accept(helper)) {
    state.SkipWithError("socket set-up failed");
    return;
  }
  // 307,200 bytes, allocated once and sent again for every request, so filling the reply is not
  // part of the exchange.
  const std::vector<unsigned char> reply(300 * 1024, 0x5A);
  // Plays the helper process and answers each request without looking at it. It captures helper
  // and reply by reference, so it must be joined before either goes out of scope.
  std::thread serving([&] {
    std::shared_ptr<unsigned char> request;
    // Ends when Receive returns a negative value or the socket is no longer valid, which is how
    // closing the other end stops the thread.
    while (helper->Receive(request) >= 0 && helper->IsValid()) {
      if (!helper->Send(reply.data(), static_cast<unsigned>(reply.size()))) break;
    }
  });
  const std::string request = R"({"_path":"/nasvol/md0/Pictures/p.jpg","_width":480,"_height":800})";
  for (auto _ : state) {
    std::shared_ptr<unsigned char> answer;
    // Strictly one request, then one reply, so nothing is pipelined and the time per iteration is
    // a full round trip. A reply of any length other than 307,200 bytes counts as a failure.
    if (!daemon->Send(reinterpret_cast<const unsigned char*>(request.data()), static_cast<unsigned>(request.size())) ||
        daemon->Receive(answer) != static_cast<int>(reply.size())) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  // Must come before the join: the serving thread is normally waiting for another request, and
  // closing this end is what wakes it. In the opposite order the join would wait forever.
  daemon->Close();
  serving.join();
  server.Close();
  std::error_code ec;
  // By now pattern holds the real folder name, since mkdtemp filled it in. The error code keeps a
  // failed clean-up from throwing.
  std::filesystem::remove_all(pattern, ec);
  // Counts reply bytes only; the short request is left out of the throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Uses wall-clock time because half of the work happens on the serving thread, and the CPU time of
// the benchmark thread would leave out both that and the waiting.
BENCHMARK(BM_HelperExchange300KiB)->UseRealTime();

}  // namespace
