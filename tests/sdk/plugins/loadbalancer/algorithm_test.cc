// The hashes and the search the load balancers are built on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/algorithm/hash_func.h"
#include "sdk/algorithm/murmur3.h"
#include "sdk/algorithm/search.h"

namespace corvane::algorithm {
namespace {

// Each case holds one input and seed with the two expected 64-bit halves of the 128-bit variant
// and the expected 32-bit digest, and the loop below checks all three values for every case.
TEST(Murmur3Test, MatchesThePublishedDigests) {
  struct Case {
    std::string data;
    std::uint32_t seed;
    std::uint64_t h1, h2;
    std::uint32_t x86;
  };
  const std::vector<Case> cases = {
      {"", 0, 0, 0, 0},
      {"", 1, 0x4610abe56eff5cb5ULL, 0x51622daa78f83583ULL, 0x514e28b7U},
      {"hello", 0, 0xcbd8a7b341bd9b02ULL, 0x5b1e906a48ae1d19ULL, 0x248bfa47U},
      {"The quick brown fox jumps over the lazy dog", 0, 0xe34bbc7bbc071b6cULL, 0x7a433ca9c49a9347ULL, 0x2e4ff723U},
  };
  for (const Case& c : cases) {
    const auto h = Murmur3X64_128(c.data, c.seed);
    EXPECT_EQ(h.H1, c.h1) << c.data << "/" << c.seed;
    EXPECT_EQ(h.H2, c.h2) << c.data << "/" << c.seed;
    EXPECT_EQ(Murmur3X86_32(c.data, c.seed), c.x86) << c.data << "/" << c.seed;
  }
  // Every tail length of both variants goes through its own branch.
  const std::string text = "0123456789abcdefXYZ";
  std::vector<std::uint64_t> seen;
  // The text has 19 characters, so the 20 prefixes cover every tail length from 0 to 15 with no
  // full block, then a tail of 0 to 3 after one full 16-byte block; sorting and std::unique then
  // confirm that all 20 H1 values differ.
  for (std::size_t len = 0; len <= text.size(); ++len) seen.push_back(Murmur3X64_128(text.substr(0, len), 0).H1);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
}

TEST(HashFuncTest, Murmur3IsRegisteredAndMissingNamesAreNamed) {
  auto murmur = GetHashFunc("murmur3");
  ASSERT_TRUE(murmur.ok());
  // The registered "murmur3" function returns H1 of Murmur3X64_128, so "hello" with seed 0 gives
  // the same value as the table case above.
  EXPECT_EQ(*(*murmur)("hello", 0), 0xcbd8a7b341bd9b02ULL);
  auto missing = GetHashFunc("sha0");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "hashFunc sha0 not found");
}

TEST(HashFuncTest, RegisteringANameTwiceStopsTheProgram) {
  // EXPECT_DEATH runs the call in a child process, because "murmur3" is already registered; the
  // null function is never called, since the duplicate name alone ends that process.
  EXPECT_DEATH(RegisterHashFunc("murmur3", nullptr), "hash function murmur3 has already existed");
}

TEST(SearchIndexTest, FirstValueReachingTheDrawWrappingToTheFirst) {
  const std::vector<std::uint64_t> values = {1, 4, 9};
  // SearchIndex returns the index of the first value at or above the draw, and wraps to 0 past the
  // last value: 5 lands on 9 at index 2, while 10 and the largest uint64 both give 0.
  const std::vector<std::pair<std::uint64_t, std::size_t>> cases = {{0, 0}, {1, 0}, {2, 1},  {4, 1},
                                                                    {5, 2}, {9, 2}, {10, 0}, {~0ULL, 0}};
  for (const auto& [s, want] : cases) EXPECT_EQ(SearchIndex(values, s), want) << s;
  // An empty list also yields 0.
  EXPECT_EQ(SearchIndex({}, 3), 0U);
  const std::vector<std::uint64_t> one = {7};
  EXPECT_EQ(SearchIndex(one, 7), 0U);
  EXPECT_EQ(SearchIndex(one, 8), 0U);
}

}  // namespace
}  // namespace corvane::algorithm
