// agent_scale: what the agent costs a host as the number of mirrored files and
// groups grows.
//
// For each load (1 file, 1,000 files, 10,000 files, 100 groups of 10 files)
// it starts the development centre and the agent as processes on a scratch
// directory and prints: threads, RSS and PSS, open descriptors, TCP
// connections to the centre, CPU and wake-ups (voluntary context switches of
// all threads) while nothing changes, the time from start
// until every file is on disk, and the propagation p50/p99 of changes to one
// file, and the resident memory by kind (main heap, other anonymous,
// file-backed). In the same run a minimal reference pipeline (one persistent channel:
// held watch answered -> fetch -> write, fsync, rename, directory fsync: the
// agent's durable steps, in this process) gives the floor of the propagation
// against the same centre and load, and the agent's p50 and p99 are printed
// as ratios to it.
//
//   agent_scale [changes=200] [idle_seconds=30] [loads=1,1000,10000,100x10]
//
// AGENT_SCALE_AGENT=/path/to/corvane-config-agent measures another build of
// the agent (for a before/after comparison) against the same centre;
// AGENT_SCALE_KEEP=1 keeps each load's scratch directory (logs included);
// AGENT_SCALE_NO_EVENTS=1 runs the agent with event reporting disabled;
// AGENT_SCALE_NO_STEPS=1 leaves out the split of the agent's propagation into
// its steps (watch answered, pull answered, listeners, staged, renamed, ...).
//
// Group propagation waits for the group synchronisation (every 2 s); its
// changes are spaced accordingly, so that load takes longest.
#include <dirent.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "change_steps.h"
#include "grpc_config_api.grpc.pb.h"
#include "latency_probe.h"
#include "support/agent_installation.h"
#include "support/child_process.h"
#include "support/devcentre_process.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using corvane::bench::Clock;
using corvane::bench::Percentile;
using corvane::bench::WaitForContent;
using corvane::testing::ReadFile;
using corvane::testing::ReplaceFile;

struct Load {
  std::string label;
  int groups = 0;           // 0: file-list mode
  int files_per_group = 0;  // files of the one list, or of each group
};

std::string FileName(int i) {
  char name[32];
  std::snprintf(name, sizeof(name), "f%05d.txt", i);
  return name;
}

std::string GroupName(int g) {
  char name[32];
  std::snprintf(name, sizeof(name), "g%03d", g);
  return name;
}

// ---- what /proc tells about a process ------------------------------------

std::string StatusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      std::istringstream rest(line.substr(field.size() + 1));
      std::string value;
      rest >> value;
      return value;
    }
  }
  return "?";
}

long PssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Pss:", 0) == 0) return std::atol(line.c_str() + 4);
  }
  return -1;
}

// Resident memory by kind, from /proc/PID/smaps: the main heap (brk), other
// anonymous memory (malloc's thread arenas and large blocks, thread stacks)
// and file-backed pages (code, shared libraries).
struct Resident {
  long heap_kb = 0, anon_kb = 0, file_kb = 0;
};

Resident ResidentByKind(pid_t pid) {
  Resident resident;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  enum { kHeap, kAnon, kFile } kind = kAnon;
  while (std::getline(in, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 16) {
      std::istringstream fields(line);
      std::string range, perms, offset, device, inode, name;
      fields >> range >> perms >> offset >> device >> inode;
      std::getline(fields >> std::ws, name);
      kind = name == "[heap]" ? kHeap : (inode != "0" ? kFile : kAnon);
    } else if (line.rfind("Rss:", 0) == 0) {
      const long kb = std::atol(line.c_str() + 4);
      (kind == kHeap ? resident.heap_kb : kind == kFile ? resident.file_kb : resident.anon_kb) += kb;
    }
  }
  return resident;
}

std::set<std::string> SocketInodes(pid_t pid, int* descriptors) {
  std::set<std::string> inodes;
  *descriptors = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    ++*descriptors;
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

// Established TCP connections of the process to `port` on this host.
int ConnectionsTo(pid_t pid, int port, int* descriptors) {
  const std::set<std::string> inodes = SocketInodes(pid, descriptors);
  int count = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state != "01" || inodes.count(inode) == 0) continue;
      const auto colon = remote.rfind(':');
      if (colon != std::string::npos && std::stoi(remote.substr(colon + 1), nullptr, 16) == port) ++count;
    }
  }
  return count;
}

double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Voluntary context switches of every thread of the process: how often it
// wakes up (a thread that waits and is woken switches out voluntarily).
long VoluntarySwitches(pid_t pid) {
  long total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::atol(line.c_str() + 24);
    }
  }
  return total;
}

// Voluntary switches by thread name ("comm"), and how many threads carry each name.
std::map<std::string, std::pair<long, int>> SwitchesByName(pid_t pid) {
  std::map<std::string, std::pair<long, int>> by_name;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    std::string line, name;
    long switches = 0;
    while (std::getline(in, line)) {
      if (line.rfind("Name:", 0) == 0) name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) switches = std::atol(line.c_str() + 24);
    }
    auto& entry = by_name[name];
    entry.first += switches;
    entry.second += 1;
  }
  return by_name;
}

// ---- propagation ---------------------------------------------------------

// Milliseconds from the rename in the centre's tree to the new content at `mirror`, sorted.
// `times`, when given, gets when each change was written and seen.
std::vector<double> Propagation(const std::string& source, const std::string& mirror, int changes,
                                std::chrono::milliseconds max_pause, const std::string& tag,
                                std::vector<corvane::bench::ChangeTimes>* times = nullptr) {
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> pause(0, static_cast<int>(max_pause.count()));
  std::vector<double> millis;
  for (int i = 1; i <= changes; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
    const std::string content = tag + " change " + std::to_string(i);
    const auto written = Clock::now();
    ReplaceFile(source, content);
    if (auto seen = WaitForContent(mirror, content, written + std::chrono::seconds(10))) {
      millis.push_back(std::chrono::duration<double, std::milli>(*seen - written).count());
      if (times != nullptr) times->push_back({written, *seen});
    }
  }
  std::sort(millis.begin(), millis.end());
  return millis;
}

// The floor: one channel kept open, a held watch, a fetch when it answers, write + rename.
class ReferencePipeline {
 public:
  ReferencePipeline(const std::string& address, std::string ns, std::string group, std::string name, std::string target)
      : stub_(v1::CorvaneConfigGRPC::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()))),
        ns_(std::move(ns)),
        group_(std::move(group)),
        name_(std::move(name)),
        target_(std::move(target)),
        thread_([this] { Run(); }) {}
  ~ReferencePipeline() {
    stop_ = true;
    {
      std::lock_guard lock(mu_);
      if (watch_) watch_->TryCancel();
    }
    thread_.join();
  }

 private:
  v1::ClientConfigFileInfo Info() const {
    v1::ClientConfigFileInfo info;
    info.mutable_namespace_()->set_value(ns_);
    info.mutable_group()->set_value(group_);
    info.mutable_file_name()->set_value(name_);
    info.mutable_version()->set_value(version_);
    return info;
  }

  void Run() {
    while (!stop_) {
      v1::ClientWatchConfigFileRequest request;
      *request.add_watch_files() = Info();
      v1::ConfigClientResponse answer;
      grpc::ClientContext context;
      {
        std::lock_guard lock(mu_);
        watch_ = &context;
      }
      const grpc::Status status = stop_ ? grpc::Status::CANCELLED : stub_->WatchConfigFiles(&context, request, &answer);
      {
        std::lock_guard lock(mu_);
        watch_ = nullptr;
      }
      if (!status.ok() || answer.code().value() != 200000) {
        if (!status.ok()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      grpc::ClientContext fetch_context;
      v1::ConfigClientResponse file;
      if (!stub_->GetConfigFile(&fetch_context, Info(), &file).ok() || !file.has_configfile()) continue;
      version_ = file.configfile().version().value();
      // The same durable steps as the agent: write, fsync, rename, directory fsync.
      const std::string temp = target_ + ".tmp";
      const std::string& content = file.configfile().content().value();
      const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) continue;
      const bool written =
          ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) && ::fsync(fd) == 0;
      ::close(fd);
      if (!written || ::rename(temp.c_str(), target_.c_str()) != 0) continue;
      const int dir = ::open(fs::path(target_).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
      }
    }
  }

  std::unique_ptr<v1::CorvaneConfigGRPC::Stub> stub_;
  const std::string ns_, group_, name_, target_;
  std::uint64_t version_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  grpc::ClientContext* watch_ = nullptr;
  std::thread thread_;
};

struct Figures {
  std::string threads, rss_kb;
  long pss_kb = -1;
  Resident resident;
  int descriptors = 0, connections = 0;
  double idle_cpu_percent = 0, wakeups_per_second = 0, start_seconds = -1, p50 = NAN, p99 = NAN, ref_p50 = NAN,
         ref_p99 = NAN;
  std::size_t arrived = 0;
  int workers = 0;
  std::string wakers;  // the busiest thread names at idle: "name(threads) wake-ups/s"
  std::string steps;   // the agent's propagation by step (AGENT_SCALE_NO_STEPS=1: none)
};

bool AllOnDisk(const std::vector<std::string>& paths, std::size_t& done) {
  while (done < paths.size() && fs::exists(paths[done])) ++done;
  return done == paths.size();
}

std::optional<Figures> Measure(const Load& load, int changes, int idle_seconds) {
  std::string scratch = (fs::temp_directory_path() / "agent-scale-XXXXXX").string();
  if (::mkdtemp(scratch.data()) == nullptr) return std::nullopt;
  const std::string tree = scratch + "/centre";
  const std::string out = scratch + "/out";
  std::vector<std::string> mirrored;
  std::vector<std::string> files_arg, groups_arg;
  const int group_count = load.groups == 0 ? 1 : load.groups;
  for (int g = 0; g < group_count; ++g) {
    const std::string group = load.groups == 0 ? "files" : GroupName(g);
    std::string yaml;
    for (int i = 0; i < load.files_per_group; ++i) {
      const std::string name = FileName(i);
      yaml += name + ":\n  path: " + out + "/" + group + "\n";
      ReplaceFile(tree + "/bench/" + group + "/" + name, "0");
      mirrored.push_back(out + "/" + group + "/" + name);
      if (load.groups == 0) files_arg.push_back("bench#files#" + name);
    }
    // The reference pipeline's own file, beside the first group's.
    if (g == 0) {
      yaml += "reference.txt:\n  path: " + out + "/reference\n";
      ReplaceFile(tree + "/bench/" + group + "/reference.txt", "0");
    }
    ReplaceFile(tree + "/bench/" + group + "/.corvane.yaml", yaml);
    if (load.groups > 0) groups_arg.push_back("bench#" + group);
  }

  fs::create_directories(scratch + "/centre-out");
  corvane::testing::DevCentreFlags flags;
  flags.hold = "30";
  flags.rescan = "5";
  corvane::testing::DevCentreProcess centre(CORVANE_DEVCENTRE_BINARY, tree, scratch + "/centre-out", flags);
  if (!centre.WaitUntilListening()) {
    std::fprintf(stderr, "the centre did not start: %s\n", centre.process().Stderr().c_str());
    return std::nullopt;
  }
  const std::string config_address = centre.config_address();
  const int config_port = std::atoi(config_address.substr(config_address.rfind(':') + 1).c_str());

  const char* other_agent = std::getenv("AGENT_SCALE_AGENT");
  corvane::testing::AgentInstallation installation(other_agent != nullptr ? other_agent : CORVANE_AGENT_BINARY,
                                                   scratch + "/host");
  std::string settings =
      "bootstrap:\n  serverConnector:\n    discover:\n      addresses: [\"" + centre.discovery_address() +
      "\"]\n    config:\n      addresses: [\"" + config_address + "\"]\n" +
      (std::getenv("AGENT_SCALE_NO_EVENTS") != nullptr ? "  eventReporter:\n    disabled: true\n" : "") + "config:\n";
  auto list = [](const char* key, const std::vector<std::string>& items) {
    std::string text = std::string("  ") + key + ":\n";
    for (const auto& item : items) text += "    - \"" + item + "\"\n";
    return items.empty() ? std::string() : text;
  };
  settings += list("files", files_arg) + list("groups", groups_arg);
  installation.WriteSettings(settings);

  // The agent marks each step of the changed file's road (an agent built without the probe marks nothing).
  const std::string probe = scratch + "/change-steps.txt";
  const bool steps = std::getenv("AGENT_SCALE_NO_STEPS") == nullptr;
  if (steps) {
    ::setenv("CORVANE_CHANGE_PROBE", probe.c_str(), 1);
    ::setenv("CORVANE_CHANGE_PROBE_KEY", FileName(0).c_str(), 1);
  }
  Figures figures;
  const auto started = Clock::now();
  corvane::testing::ChildProcess agent(installation.Command({}), installation.RunDir(), installation.OutDir());
  ::unsetenv("CORVANE_CHANGE_PROBE");
  ::unsetenv("CORVANE_CHANGE_PROBE_KEY");
  std::size_t done = 0;
  while (!AllOnDisk(mirrored, done) && Clock::now() - started < std::chrono::seconds(300)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (done == mirrored.size()) {
    figures.start_seconds = std::chrono::duration<double>(Clock::now() - started).count();
  } else {
    std::fprintf(stderr, "%s: only %zu of %zu files arrived\n", load.label.c_str(), done, mirrored.size());
  }

  // Long polling starts five seconds after the first subscription; let everything settle first.
  std::this_thread::sleep_for(std::chrono::seconds(8));
  const pid_t pid = agent.pid();
  const double cpu_before = CpuSeconds(pid);
  const long switches_before = VoluntarySwitches(pid);
  const auto by_name_before = SwitchesByName(pid);
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  {
    std::vector<std::pair<double, std::string>> rates;
    for (const auto& [name, entry] : SwitchesByName(pid)) {
      const auto before = by_name_before.find(name);
      const long since = entry.first - (before == by_name_before.end() ? 0 : before->second.first);
      rates.emplace_back(static_cast<double>(since) / idle_seconds, name + "(" + std::to_string(entry.second) + ")");
      if (name == "corvane-worker") figures.workers = entry.second;
    }
    std::sort(rates.rbegin(), rates.rend());
    for (std::size_t i = 0; i < rates.size() && i < 4; ++i) {
      char text[96];
      std::snprintf(text, sizeof(text), "%s%s %.1f", i == 0 ? "" : ", ", rates[i].second.c_str(), rates[i].first);
      figures.wakers += text;
    }
  }
  figures.idle_cpu_percent = 100.0 * (CpuSeconds(pid) - cpu_before) / idle_seconds;
  // Threads that ended meanwhile take their switches with them: a floor, close enough at idle.
  figures.wakeups_per_second = static_cast<double>(VoluntarySwitches(pid) - switches_before) / idle_seconds;
  figures.threads = StatusField(pid, "Threads");
  figures.rss_kb = StatusField(pid, "VmRSS");
  figures.pss_kb = PssKb(pid);
  figures.resident = ResidentByKind(pid);
  figures.connections = ConnectionsTo(pid, config_port, &figures.descriptors);

  const std::string first_group = load.groups == 0 ? "files" : GroupName(0);
  const bool grouped = load.groups > 0;
  const auto pause = grouped ? std::chrono::milliseconds(2000) : std::chrono::milliseconds(50);
  const int agent_changes = grouped ? std::max(1, changes / 4) : changes;
  std::vector<corvane::bench::ChangeTimes> times;
  auto millis = Propagation(tree + "/bench/" + first_group + "/" + FileName(0),
                            out + "/" + first_group + "/" + FileName(0), agent_changes, pause, "agent", &times);
  if (steps) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the last change's snapshot and cache
    figures.steps = corvane::bench::StepTable(probe, times);
  }
  figures.arrived = millis.size();
  figures.p50 = Percentile(millis, 0.50);
  figures.p99 = Percentile(millis, 0.99);

  {
    // Not where the agent would put it (a group's agent mirrors reference.txt too).
    const std::string floor_copy = scratch + "/reference-pipeline/reference.txt";
    fs::create_directories(scratch + "/reference-pipeline");
    ReferencePipeline reference(config_address, "bench", first_group, "reference.txt", floor_copy);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto floor = Propagation(tree + "/bench/" + first_group + "/reference.txt", floor_copy, changes,
                             std::chrono::milliseconds(50), "reference");
    figures.ref_p50 = Percentile(floor, 0.50);
    figures.ref_p99 = Percentile(floor, 0.99);
  }

  agent.Signal(SIGTERM);
  agent.Wait();
  centre.process().Signal(SIGTERM);
  centre.process().Wait();
  if (std::getenv("AGENT_SCALE_KEEP") == nullptr) {
    fs::remove_all(scratch);
  } else {
    std::fprintf(stderr, "kept %s\n", scratch.c_str());
  }
  return figures;
}

std::vector<Load> ParseLoads(const std::string& text) {
  std::vector<Load> loads;
  std::stringstream items(text);
  std::string item;
  while (std::getline(items, item, ',')) {
    const auto x = item.find('x');
    if (x == std::string::npos) {
      loads.push_back({item + " files", 0, std::atoi(item.c_str())});
    } else {
      loads.push_back({item.substr(0, x) + " groups x " + item.substr(x + 1), std::atoi(item.substr(0, x).c_str()),
                       std::atoi(item.substr(x + 1).c_str())});
    }
  }
  return loads;
}

}  // namespace

int main(int argc, char** argv) {
  const int changes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const int idle_seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 30;
  const std::vector<Load> loads = ParseLoads(argc > 3 ? argv[3] : "1,1000,10000,100x10");

  std::vector<std::pair<Load, Figures>> rows;
  for (const Load& load : loads) {
    std::fprintf(stderr, "measuring %s ...\n", load.label.c_str());
    if (auto figures = Measure(load, changes, idle_seconds)) rows.emplace_back(load, *figures);
  }
  std::printf("\n%-18s %7s %7s %8s %8s %5s %4s %9s %9s %8s %8s %8s %8s %8s %8s %8s\n", "load", "threads", "workers",
              "RSS kB", "PSS kB", "fds", "tcp", "idle CPU", "wakeups/s", "start s", "p50 ms", "p99 ms", "ref p50",
              "ref p99", "p50/ref", "p99/ref");
  for (const auto& [load, f] : rows) {
    std::printf("%-18s %7s %7d %8s %8ld %5d %4d %8.3f%% %9.1f %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f\n",
                load.label.c_str(), f.threads.c_str(), f.workers, f.rss_kb.c_str(), f.pss_kb, f.descriptors,
                f.connections, f.idle_cpu_percent, f.wakeups_per_second, f.start_seconds, f.p50, f.p99, f.ref_p50,
                f.ref_p99, f.p50 / f.ref_p50, f.p99 / f.ref_p99);
  }
  std::printf("\nresident memory at idle, MB: main heap / other anonymous (arenas, stacks) / file-backed\n");
  for (const auto& [load, f] : rows) {
    std::printf("%-18s %6.1f / %6.1f / %6.1f\n", load.label.c_str(), f.resident.heap_kb / 1024.0,
                f.resident.anon_kb / 1024.0, f.resident.file_kb / 1024.0);
  }
  std::printf("\nthe agent's propagation by step:\n");
  for (const auto& [load, f] : rows) std::printf("%s\n%s", load.label.c_str(), f.steps.c_str());
  std::printf("\nwake-ups/s at idle by thread name (threads):\n");
  for (const auto& [load, f] : rows) std::printf("%-18s %s\n", load.label.c_str(), f.wakers.c_str());
  return rows.size() == loads.size() ? 0 : 1;
}
