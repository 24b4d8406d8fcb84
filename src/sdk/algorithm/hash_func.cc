/*
 * Keeps a process-wide table of hash functions keyed by name, which starts with the default name
 * bound to the first 64-bit half of the x64 128-bit Murmur3 digest. Registration takes the writer
 * side of a shared mutex and aborts on a repeated name. Lookup takes the reader side and hands
 * back a copy of the stored function, so the caller runs it without holding the lock.
 */
#include "sdk/algorithm/hash_func.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"
#include "sdk/algorithm/murmur3.h"

namespace corvane::algorithm {
namespace {

Result<std::uint64_t> Murmur3(std::string_view bytes, std::uint32_t seed) { return Murmur3X64_128(bytes, seed).H1; }

struct Table {
  SharedMutex mu;
  std::map<std::string, HashFunc, std::less<>> funcs GUARDED_BY(mu){{kDefaultHashFuncName, Murmur3}};
};

Table& Funcs() {
  // A function-local static is built on first use, so registrations made from other static
  // initialisers never find the table unbuilt.
  static Table table;
  return table;
}

}  // namespace

void RegisterHashFunc(const std::string& name, HashFunc func) {
  Table& table = Funcs();
  WriterMutexLock lock(table.mu);
  if (!table.funcs.emplace(name, std::move(func)).second) {
    // A programming error at start-up that no caller can handle.
    std::fprintf(stderr, "%s\n", fmt::format("hash function {} has already existed", name).c_str());
    std::abort();
  }
}

Result<HashFunc> GetHashFunc(const std::string& name) {
  Table& table = Funcs();
  ReaderMutexLock lock(table.mu);
  auto it = table.funcs.find(name);
  if (it == table.funcs.end()) return Fail(fmt::format("hashFunc {} not found", name));
  return it->second;
}

}  // namespace corvane::algorithm
