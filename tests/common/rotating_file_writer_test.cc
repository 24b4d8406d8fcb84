/*
 * Checks RotatingFileWriter, which appends to one log file and moves it aside to a name stamped
 * with the rotation time. This happens when a write would pass the size limit or when Rotate is
 * called. A maintenance step then deletes old backups and can gzip them. Each test gets a fresh
 * temporary directory, umask 022 and a FakeClock shared with the writer through the now option, so
 * backup names are fixed. The cases cover appending, the size rule, the mode of a new file, stamps
 * that clash within a millisecond, oversize writes, directory creation, pruning by count and age,
 * compression and concurrent writers.
 */
#include "common/rotating_file_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_time_zone.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// 2026-12-15T04:25:56.123 UTC.
system_clock::time_point TestTime() {
  // timegm reads tm as UTC, unlike mktime; tm_mon counts from 0 and tm_year from 1900.
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 15;
  tm.tm_hour = 4;
  tm.tm_min = 25;
  tm.tm_sec = 56;
  return system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(123);
}

// A clock the test moves by hand; read from the writer's maintenance thread too.
class FakeClock {
 public:
  // Kept as milliseconds in an atomic, so the test thread can Set it while the writer's thread
  // calls Now.
  explicit FakeClock(system_clock::time_point t) : ms_(ToMs(t)) {}
  system_clock::time_point Now() const { return system_clock::time_point(std::chrono::milliseconds(ms_.load())); }
  void Set(system_clock::time_point t) { ms_.store(ToMs(t)); }

 private:
  static std::int64_t ToMs(system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  }
  std::atomic<std::int64_t> ms_;
};

using corvane::testing::ScopedTimeZone;

class RotatingFileWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the XXXXXX in place, so it is handed the string's writable buffer.
    std::string tmpl = (fs::path(::testing::TempDir()) / "rfw-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // Fixed so the expected modes below do not depend on the caller's shell.
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }

  // The limit defaults to 1 MiB; max_size_bytes_for_testing lets a test rotate after a few bytes.
  RotatingFileWriterOptions Options(std::uint64_t limit = 1 << 20) {
    RotatingFileWriterOptions o;
    o.file_name = (dir_ / "app.log").string();
    o.max_size_bytes_for_testing = limit;
    // The lambda copies the shared_ptr, so the clock stays alive as long as the writer holds the
    // function.
    o.now = [clock = clock_] { return clock->Now(); };
    return o;
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void WriteFile(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
  }
  static mode_t Mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Masks off the file-type bits and keeps only the permission bits.
    return st.st_mode & 0777;
  }
  void ClearDir() const {
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
  }
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    return names;
  }

  fs::path dir_;
  mode_t old_umask_ = 0;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(TestTime());
};

TEST_F(RotatingFileWriterTest, AppendsToExistingFile) {
  WriteFile(Path("app.log"), "old\n");
  RotatingFileWriter writer(Options());
  ASSERT_TRUE(writer.Write("new\n").ok());
  EXPECT_EQ(Read(Path("app.log")), "old\nnew\n");
  EXPECT_EQ(Names(), std::set<std::string>{"app.log"});
}

TEST_F(RotatingFileWriterTest, RotatesAtLimitWithTimestampedName) {
  struct Case {
    bool local_time;
    const char* expected;
  };
  // TZ "XXX-3" is three hours east of UTC, without daylight saving.
  ScopedTimeZone tz("XXX-3");
  for (const Case& c :
       {Case{false, "app-2026-12-15T04-25-56.123.log"}, Case{true, "app-2026-12-15T07-25-56.123.log"}}) {
    SCOPED_TRACE(c.expected);
    ClearDir();
    auto opts = Options(10);
    // local_time picks the zone set above for the stamp, which moves hour 04 to 07 at three hours
    // east.
    opts.local_time = c.local_time;
    RotatingFileWriter writer(opts);
    // Exactly reaching the limit stays in the file; one byte more rotates.
    ASSERT_TRUE(writer.Write("12345678\n").ok());
    ASSERT_TRUE(writer.Write("9").ok());
    EXPECT_EQ(Names(), std::set<std::string>{"app.log"});
    // The file holds 10 bytes, exactly the limit, and 4 more would make 14, so the file is moved
    // aside before this write.
    ASSERT_TRUE(writer.Write("abc\n").ok());
    EXPECT_EQ(Names(), (std::set<std::string>{"app.log", c.expected}));
    EXPECT_EQ(Read(Path(c.expected)), "12345678\n9");
    EXPECT_EQ(Read(Path("app.log")), "abc\n");
  }
}

TEST_F(RotatingFileWriterTest, ExistingFileTooFullForTheWriteIsRotatedOnOpen) {
  // The 9 existing bytes plus a 3-byte write make 12, which is over 10, so the very first write
  // rotates the old file out.
  WriteFile(Path("app.log"), "12345678\n");
  RotatingFileWriter writer(Options(10));
  ASSERT_TRUE(writer.Write("ab\n").ok());
  EXPECT_EQ(Read(Path("app-2026-12-15T04-25-56.123.log")), "12345678\n");
  EXPECT_EQ(Read(Path("app.log")), "ab\n");
}

TEST_F(RotatingFileWriterTest, ForcedRotationKeepsModeOfReplacedFile) {
  RotatingFileWriter writer(Options());
  ASSERT_TRUE(writer.Write("one\n").ok());
  EXPECT_EQ(Mode(Path("app.log")), 0644u);
  ASSERT_EQ(::chmod(Path("app.log").c_str(), 0606), 0);  // a mode the usual umask would narrow
  ASSERT_TRUE(writer.Rotate().ok());
  ASSERT_TRUE(writer.Write("two\n").ok());
  // The new app.log takes the 0606 of the file it replaced, not the 0644 that umask 022 would
  // give.
  EXPECT_EQ(Mode(Path("app.log")), 0606u);
  EXPECT_EQ(Read(Path("app-2026-12-15T04-25-56.123.log")), "one\n");
  EXPECT_EQ(Read(Path("app.log")), "two\n");
}

// The clock never moves, so each rotation would reuse the same stamp. The test expects a clashing
// stamp to advance by one millisecond each time.
TEST_F(RotatingFileWriterTest, RotationsInTheSameMillisecondLoseNothing) {
  RotatingFileWriter writer(Options());
  for (const char* line : {"a\n", "b\n", "c\n"}) {
    ASSERT_TRUE(writer.Write(line).ok());
    ASSERT_TRUE(writer.Rotate().ok());
  }
  EXPECT_EQ(Read(Path("app-2026-12-15T04-25-56.123.log")), "a\n");
  EXPECT_EQ(Read(Path("app-2026-12-15T04-25-56.124.log")), "b\n");
  EXPECT_EQ(Read(Path("app-2026-12-15T04-25-56.125.log")), "c\n");
}

TEST_F(RotatingFileWriterTest, RefusesWriteLargerThanLimit) {
  WriteFile(Path("app.log"), "kept\n");
  RotatingFileWriter writer(Options(10));
  auto st = writer.Write("0123456789A");
  ASSERT_FALSE(st.ok());
  // 11 bytes against a limit of 10: nothing is written, and no rotation takes place.
  EXPECT_EQ(st.error().message(), "write length 11 exceeds maximum file size 10");
  EXPECT_EQ(Names(), std::set<std::string>{"app.log"});
  EXPECT_EQ(Read(Path("app.log")), "kept\n");
}

TEST_F(RotatingFileWriterTest, ReportsFileThatCannotBeCreated) {
  // A plain file named blocker sits where a directory is needed, so the log file cannot be created
  // under it.
  WriteFile(Path("blocker"), "");
  auto opts = Options();
  opts.file_name = Path("blocker/app.log");
  RotatingFileWriter writer(opts);
  EXPECT_FALSE(writer.Write("x\n").ok());
}

TEST_F(RotatingFileWriterTest, CreatesMissingDirectories) {
  auto opts = Options();
  opts.file_name = Path("a/b/app.log");
  {
    RotatingFileWriter writer(opts);
    EXPECT_TRUE(writer.Write("x\n").ok());
  }
  // With umask 022, created directories are expected at 0744 and the file at 0644.
  EXPECT_EQ(Mode(Path("a")), 0744u);
  EXPECT_EQ(Mode(Path("a/b")), 0744u);
  EXPECT_EQ(Mode(Path("a/b/app.log")), 0644u);
  EXPECT_EQ(Read(Path("a/b/app.log")), "x\n");
}

TEST_F(RotatingFileWriterTest, DeletesBackupsBeyondCountOrAge) {
  struct Case {
    const char* name;
    int max_backups;
    int max_age_days;
    std::set<std::string> deleted;
  };
  // The clock reads 2026-12-15T04:25:56.123; the rotation below adds a backup of that time.
  const std::vector<std::string> backups = {
      "app-2026-12-12T04-25-56.123.log",     // exactly three days old
      "app-2026-12-12T04-25-56.122.log.gz",  // a millisecond older
      "app-2026-12-10T00-00-00.000.log",     // this and its .gz twin count as one backup
      "app-2026-12-10T00-00-00.000.log.gz",
  };
  // Names whose stamp is not a valid time, or whose prefix or extension differs, must survive
  // every case.
  const std::vector<std::string> unrelated = {
      "app-2026-13-01T00-00-00.000.log",  // month 13: not a time stamp
      "app-yesterday.log",
      "other-2020-01-01T00-00-00.000.log",
      "app-2020-01-01T00-00-00.000.txt",
      "app.txt",
  };
  const std::string oldest = "app-2026-12-10T00-00-00.000.log";
  const std::string just_too_old = "app-2026-12-12T04-25-56.122.log.gz";
  // Backups rank by their stamp, and a .log and .log.gz with the same stamp count as one. With 2
  // kept, the new backup and the exactly-three-days-old one stay; with 3, only the oldest pair
  // goes. Age 3 keeps the file exactly three days old but deletes the one a millisecond older.
  // Zero for both means nothing is deleted.
  const Case cases[] = {
      {"count", 2, 0, {just_too_old, oldest, oldest + ".gz"}},
      {"count with twins", 3, 0, {oldest, oldest + ".gz"}},
      {"age", 0, 3, {just_too_old, oldest, oldest + ".gz"}},
      {"neither", 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearDir();
    for (const auto& n : backups) WriteFile(Path(n), n);
    for (const auto& n : unrelated) WriteFile(Path(n), n);
    auto opts = Options();
    opts.max_backups = c.max_backups;
    opts.max_age_days = c.max_age_days;
    RotatingFileWriter writer(opts);
    ASSERT_TRUE(writer.Write("x\n").ok());
    ASSERT_TRUE(writer.Rotate().ok());
    // Pruning runs in the background, and this waits for it so the listing sees the result.
    writer.WaitForMaintenance();

    std::set<std::string> expected = {"app.log", "app-2026-12-15T04-25-56.123.log"};
    for (const auto& n : backups) {
      if (!c.deleted.contains(n)) expected.insert(n);
    }
    expected.insert(unrelated.begin(), unrelated.end());
    EXPECT_EQ(Names(), expected);
  }
}

// Decompresses one gzip stream; windowBits 16 + MAX_WBITS makes zlib expect a gzip header and
// trailer. It reads in 4 KiB chunks while inflate returns Z_OK. Z_STREAM_END with no input left
// over means exactly one complete stream.
std::string Gunzip(const std::string& compressed) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 16 + MAX_WBITS), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  zs.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(zs.avail_in, 0u) << "trailing bytes after the gzip stream";
  inflateEnd(&zs);
  return out;
}

TEST_F(RotatingFileWriterTest, CompressesRotatedFiles) {
  // Big and varied enough to take several rounds through the compressor.
  std::string content;
  // Multiplying by 7919 modulo 100003 scatters the numbers, so the text does not compress to
  // almost nothing.
  for (int i = 0; content.size() < 300 * 1024; ++i) content += "line " + std::to_string(i * 7919 % 100003) + "\n";
  auto opts = Options(1 << 20);
  opts.compress = true;
  RotatingFileWriter writer(opts);
  ASSERT_TRUE(writer.Write(content).ok());
  ASSERT_EQ(::chmod(Path("app.log").c_str(), 0600), 0);
  ASSERT_TRUE(writer.Rotate().ok());
  ASSERT_TRUE(writer.Write("next\n").ok());
  writer.WaitForMaintenance();

  const std::string gz = "app-2026-12-15T04-25-56.123.log.gz";
  // Only the .gz remains, so the uncompressed backup is expected to be removed once compressed; it
  // also carries the 0600 set before Rotate.
  EXPECT_EQ(Names(), (std::set<std::string>{"app.log", gz}));
  EXPECT_EQ(Gunzip(Read(Path(gz))), content);
  EXPECT_EQ(Mode(Path(gz)), 0600u);
  EXPECT_EQ(Read(Path("app.log")), "next\n");
}

TEST_F(RotatingFileWriterTest, ConcurrentWritesStayWholeAndInOneFile) {
  constexpr int kThreads = 4;
  constexpr int kLines = 400;
  constexpr std::uint64_t kLimit = 2000;
  auto opts = Options(kLimit);
  // Use the real clock so rotations land in the same and in different milliseconds.
  opts.now = nullptr;
  RotatingFileWriter writer(opts);
  auto line_for = [](int t, int i) {
    return "thread " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(20 + (i % 30), 'x') + "\n";
  };
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        // Each line is at most about 70 bytes, so a 2000-byte limit forces many rotations across
        // the 1600 lines.
        if (!writer.Write(line_for(t, i)).ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(failures.load(), 0);

  std::multiset<std::string> seen;
  for (const auto& e : fs::directory_iterator(dir_)) {
    std::string text = Read(e.path());
    EXPECT_LE(text.size(), kLimit) << e.path();
    ASSERT_FALSE(text.empty()) << e.path();
    // Every file is within the limit and ends on a newline, which shows that no write was split
    // across two files.
    EXPECT_EQ(text.back(), '\n') << e.path() << " ends inside a line";
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) seen.insert(line + "\n");
  }
  std::multiset<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) expected.insert(line_for(t, i));
  }
  // Comparing multisets proves every line appears exactly once across all files, none lost or
  // doubled by a rotation.
  EXPECT_EQ(seen, expected);
  // Roughly 1600 lines of about 50 bytes spread over 2000-byte files give several dozen files,
  // well over 10.
  EXPECT_GT(Names().size(), 10u);
}

}  // namespace
}  // namespace corvane
