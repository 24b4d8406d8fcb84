// devcentre_watch_latency: how long a file change takes to reach a waiting watch.
//
// Runs the development centre in-process on a scratch directory, then 100
// times: parks a WatchConfigFiles call with the current version, replaces the
// file (write to a hidden temporary file, rename, as editors do), and times
// the rename until the watch's answer arrives. Prints p50, p99 and max.
//
// With `files` > 0 the group also holds that many other files, and one more
// watch holds all of them for the whole run (as an agent mirroring them
// would): a change to the one file should cost the same however many files
// the centre serves and watches.
//
//   devcentre_watch_latency [changes] [files]
#include <grpcpp/grpcpp.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "devcentre/devcentre.h"
#include "grpc_config_api.grpc.pb.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void Replace(const fs::path& file, const std::string& content) {
  const fs::path temp = file.parent_path() / ".bench-tmp";
  std::ofstream(temp, std::ios::binary | std::ios::trunc) << content;
  fs::rename(temp, file);
}

}  // namespace

int main(int argc, char** argv) {
  const int changes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  const int files = argc > 2 ? std::max(0, std::atoi(argv[2])) : 0;
  std::string scratch = (fs::temp_directory_path() / "devcentre-bench-XXXXXX").string();
  if (::mkdtemp(scratch.data()) == nullptr) return 1;
  const fs::path dir = fs::path(scratch) / "bench" / "app";
  fs::create_directories(dir);
  const fs::path file = dir / "watched.txt";
  Replace(file, "0");
  for (int i = 0; i < files; ++i) Replace(dir / ("other-" + std::to_string(i) + ".txt"), "0");

  corvane::devcentre::DevCentreOptions options;
  options.root = scratch;
  options.config_port = options.discovery_port = options.event_port = 0;
  options.rescan = std::chrono::nanoseconds::zero();
  options.first_version = 1;  // the loop below counts versions from 1
  options.log_sink = [](std::string_view) {};
  auto centre = corvane::devcentre::DevCentre::Start(options);
  if (!centre.ok()) {
    std::fprintf(stderr, "cannot start the centre: %s\n", centre.error().message().c_str());
    return 1;
  }
  auto stub = v1::CorvaneConfigGRPC::NewStub(
      grpc::CreateChannel((*centre)->config_address(), grpc::InsecureChannelCredentials()));

  // The agent-like watch: every other file at a version it already holds, so nothing wakes it.
  grpc::ClientContext others_context;
  v1::ConfigClientResponse others_response;
  std::promise<void> others_done;
  v1::ClientWatchConfigFileRequest others_request;  // read by the call until it ends
  if (files > 0) {
    for (int i = 0; i < files; ++i) {
      grpc::ClientContext context;
      v1::ClientConfigFileInfo info;
      info.mutable_namespace_()->set_value("bench");
      info.mutable_group()->set_value("app");
      info.mutable_file_name()->set_value("other-" + std::to_string(i) + ".txt");
      v1::ConfigClientResponse got;
      if (!stub->GetConfigFile(&context, info, &got).ok() || got.code().value() != 200000) {
        std::fprintf(stderr, "cannot fetch %s\n", info.file_name().value().c_str());
        return 1;
      }
      info.mutable_version()->set_value(got.configfile().version().value());
      *others_request.add_watch_files() = info;
    }
    stub->async()->WatchConfigFiles(&others_context, &others_request, &others_response,
                                    [&](grpc::Status) { others_done.set_value(); });
  }

  std::vector<double> micros;
  std::uint64_t version = 1;
  for (int i = 1; i <= changes; ++i) {
    auto answered = std::async(std::launch::async, [&] {
      v1::ClientWatchConfigFileRequest request;
      auto* watched = request.add_watch_files();
      watched->mutable_namespace_()->set_value("bench");
      watched->mutable_group()->set_value("app");
      watched->mutable_file_name()->set_value("watched.txt");
      watched->mutable_version()->set_value(version);
      grpc::ClientContext context;
      context.AddMetadata("x-corvane-token", "");
      v1::ConfigClientResponse response;
      const grpc::Status status = stub->WatchConfigFiles(&context, request, &response);
      const auto at = Clock::now();
      return std::make_pair(
          status.ok() && response.code().value() == 200000 ? response.configfile().version().value() : 0, at);
    });
    // Long enough for the call to reach the centre and park; the timing starts after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto written = Clock::now();
    Replace(file, std::to_string(i));
    const auto [seen, at] = answered.get();
    if (seen != version + 1) {
      std::fprintf(stderr, "change %d: expected version %llu, got %llu\n", i,
                   static_cast<unsigned long long>(version + 1), static_cast<unsigned long long>(seen));
      return 1;
    }
    version = seen;
    micros.push_back(std::chrono::duration<double, std::micro>(at - written).count());
  }
  (*centre)->Stop();
  if (files > 0) others_done.get_future().wait();
  fs::remove_all(scratch);

  std::sort(micros.begin(), micros.end());
  // Nearest rank: the smallest sample that at least p of all samples do not exceed.
  auto percentile = [&](double p) {
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(micros.size())));
    return micros[std::clamp<std::size_t>(rank, 1, micros.size()) - 1];
  };
  std::printf("files=%d changes=%zu change-to-answer latency: p50=%.0f us p99=%.0f us max=%.0f us\n", files + 1,
              micros.size(), percentile(0.50), percentile(0.99), micros.back());
  return 0;
}
