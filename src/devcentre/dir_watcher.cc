#include "devcentre/dir_watcher.h"
#include "devcentre/service_catalog.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stop_token>
#include <string_view>

#include "common/thread_start.h"
#include "devcentre/names.h"
#include "devcentre/settings.h"

namespace corvane::devcentre {
namespace {

// Content changes are taken when the writer closes the file (or renames it
// into place), never mid-write: IN_MODIFY would publish half-written files.
constexpr std::uint32_t kWatchMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB | IN_ONLYDIR;

constexpr std::chrono::seconds kRescanWithoutInotify{1};

// How long a newly created file may stay without being closed before it is
// taken as it is (hard links, symbolic links and files made empty).
constexpr std::chrono::milliseconds kCreateSettle{100};

}  // namespace

DirWatcher::DirWatcher(Store& store, std::chrono::nanoseconds rescan, Log& log)
    : store_(store), rescan_(rescan), log_(log) {}

DirWatcher::~DirWatcher() { Stop(); }

Status DirWatcher::Start() {
  inotify_.Reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  wake_.Reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!inotify_.valid() || !wake_.valid()) {
    inotify_.Reset();
    if (rescan_ <= std::chrono::nanoseconds::zero()) rescan_ = kRescanWithoutInotify;
    log_.Warn("inotify unavailable ({}), rescanning every {} ms", std::strerror(errno),
              std::chrono::duration_cast<std::chrono::milliseconds>(rescan_).count());
  } else {
    const int fd = inotify_.get();
    store_.SetDirectoryHook([this, fd](const std::string& dir) {
      const int wd = ::inotify_add_watch(fd, dir.c_str(), kWatchMask);
      if (wd >= 0) {
        MutexLock lock(dirs_mu_);
        dirs_[wd] = dir;  // a directory seen again under a new name keeps its descriptor
      } else if (errno == ENOSPC) {
        log_.Warn("inotify watch limit reached at {}; changes there are seen by the periodic rescan only", dir);
      }
    });
  }
  store_.Scan();
  auto thread = TryStartThread([this] { Run(); });
  if (!thread.ok()) {
    store_.SetDirectoryHook({});
    return Fail("directory watcher: " + thread.error().message());
  }
  thread_ = std::move(*thread);
  return Ok();
}

void DirWatcher::Stop() {
  run_.Destroy();
  if (thread_.joinable()) {
    thread_.join();
    // Scans started elsewhere (writes through the service) must not reach the closed descriptor.
    store_.SetDirectoryHook({});
  }
}

void DirWatcher::DrainEvents(Events& events) {
  alignas(inotify_event) std::array<char, 16 * 1024> buffer;
  while (true) {
    const ssize_t n = ::read(inotify_.get(), buffer.data(), buffer.size());
    if (n <= 0) break;  // EAGAIN: drained
    MutexLock lock(dirs_mu_);
    for (ssize_t offset = 0; offset < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) {
        log_.Warn("inotify queue overflowed; rescanning everything");
        events.scan_now = true;
        continue;
      }
      const auto dir = dirs_.find(event->wd);
      if (event->mask & IN_IGNORED) {
        if (dir != dirs_.end()) dirs_.erase(dir);
        events.scan_now = true;  // the directory went away
        continue;
      }
      const std::string_view name = event->len > 0 ? std::string_view(event->name) : std::string_view();
      // Temporary files of editors and of our own writes, and the state file's directory, are not served.
      if (IsHidden(name) && name != kSettingsFileName && name != kServicesFileName) continue;
      // Directories, settings and the directory itself change what the tree
      // holds: only a whole scan sees all of that.
      if (name.empty() || (event->mask & IN_ISDIR) || IsHidden(name) || dir == dirs_.end()) {
        events.scan_now = true;
        continue;
      }
      std::string path = dir->second + "/" + std::string(name);
      // A new file is usually still empty: its close follows and is the moment
      // to publish. Links and files made without writing are read a little later.
      if (event->mask & IN_CREATE) {
        events.created.insert(std::move(path));
      } else {
        events.created.erase(path);
        events.changed.insert(std::move(path));
      }
    }
  }
}

void DirWatcher::Run() {
  using Clock = std::chrono::steady_clock;
  const int wake_fd = wake_.get();
  std::stop_callback wake_on_stop(run_.Token(), [wake_fd] {
    if (wake_fd >= 0) ::eventfd_write(wake_fd, 1);
  });

  if (!inotify_.valid()) {
    while (run_.WaitFor(rescan_)) store_.Scan();
    return;
  }
  const bool periodic = rescan_ > std::chrono::nanoseconds::zero();
  auto next_rescan = periodic ? Clock::now() + rescan_ : Clock::time_point::max();
  auto settle = Clock::time_point::max();
  Events events;  // what the edits so far ask for
  while (!run_.IsDestroyed()) {
    const auto wake_at = std::min(next_rescan, settle);
    int timeout_ms = -1;
    if (wake_at != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake_at - Clock::now()).count();
      timeout_ms = static_cast<int>(std::clamp<std::int64_t>(left, 0, 24 * 3600 * 1000));
    }
    std::array<pollfd, 2> fds{pollfd{inotify_.get(), POLLIN, 0}, pollfd{wake_fd, POLLIN, 0}};
    const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
    if (run_.IsDestroyed()) break;
    if (ready < 0) {
      if (errno == EINTR) continue;
      log_.Error("watching the root failed ({}); rescanning every second instead", std::strerror(errno));
      while (run_.WaitFor(kRescanWithoutInotify)) store_.Scan();
      return;
    }
    DrainEvents(events);
    const auto now = Clock::now();
    if (!events.created.empty() && settle == Clock::time_point::max()) settle = now + kCreateSettle;
    if (events.scan_now || now >= next_rescan) {
      store_.Scan();
      events = Events{};
      settle = Clock::time_point::max();
      if (periodic) next_rescan = Clock::now() + rescan_;
      continue;
    }
    if (now >= settle) {
      events.changed.merge(events.created);
      events.created.clear();
      settle = Clock::time_point::max();
    }
    if (!events.changed.empty()) {
      store_.ScanFiles({events.changed.begin(), events.changed.end()});
      events.changed.clear();
    }
  }
}

}  // namespace corvane::devcentre
