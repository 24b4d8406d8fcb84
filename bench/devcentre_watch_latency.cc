// devcentre_watch_latency: how long a file change takes to reach a waiting watch.
//
// Runs the development centre in-process on a scratch directory, then 100
// times: parks a WatchConfigFiles call with the current version, replaces the
// file (write to a hidden temporary file, rename, as editors do), and times
// the rename until the watch's answer arrives. Prints p50, p99 and max.
//
//   devcentre_watch_latency [changes]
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
  std::string scratch = (fs::temp_directory_path() / "devcentre-bench-XXXXXX").string();
  if (::mkdtemp(scratch.data()) == nullptr) return 1;
  const fs::path dir = fs::path(scratch) / "bench" / "app";
  fs::create_directories(dir);
  const fs::path file = dir / "watched.txt";
  Replace(file, "0");

  corvane::devcentre::DevCentreOptions options;
  options.root = scratch;
  options.config_port = options.discovery_port = options.event_port = 0;
  options.rescan = std::chrono::nanoseconds::zero();
  options.log_sink = [](std::string_view) {};
  auto centre = corvane::devcentre::DevCentre::Start(options);
  if (!centre.ok()) {
    std::fprintf(stderr, "cannot start the centre: %s\n", centre.error().message().c_str());
    return 1;
  }
  auto stub = v1::CorvaneConfigGRPC::NewStub(
      grpc::CreateChannel((*centre)->config_address(), grpc::InsecureChannelCredentials()));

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
  fs::remove_all(scratch);

  std::sort(micros.begin(), micros.end());
  // Nearest rank: the smallest sample that at least p of all samples do not exceed.
  auto percentile = [&](double p) {
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(micros.size())));
    return micros[std::clamp<std::size_t>(rank, 1, micros.size()) - 1];
  };
  std::printf("changes=%zu change-to-answer latency: p50=%.0f us p99=%.0f us max=%.0f us\n", micros.size(),
              percentile(0.50), percentile(0.99), micros.back());
  return 0;
}
