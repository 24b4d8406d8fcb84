// consumer_get_one_instance: the consumer's hot path. A warm GetOneInstance
// (the registry already holds the service) over 1,000 instances with each of
// the five load balancers, timed call by call, beside the bare balancer pick
// over the same number of instances in the same run, with the heap
// allocations each call makes.
//
// Runs the development centre in-process, registers the instances from a
// provider context, waits until a consumer context sees all of them, then
// times the calls.
//
//   consumer_get_one_instance [calls per balancer]     # default 20000
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "corvane/api.h"
#include "corvane/config/configuration_impl.h"
#include "corvane/consumer.h"
#include "corvane/provider.h"
#include "scratch_centre.h"
#include "sdk/plugins/loadbalancer/load_balancers.h"
#include "support/fake_instances.h"

// The replaced global operator new below takes its memory from malloc, which
// g++ then sees freed by the replaced delete and reports as a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Counts every heap allocation of the process, so a timed loop can report
// how many each call makes (other threads count too; the loops are long
// enough that the library's idle background work is noise).
std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace lb = corvane::loadbalancer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kInstances = 1000;
struct Figures {
  double p50_ns = 0;
  double p99_ns = 0;
  double allocations_per_call = 0;
};

template <typename Call>
Figures Time(int calls, Call&& call) {
  std::vector<std::int64_t> samples;
  samples.reserve(static_cast<std::size_t>(calls));
  for (int i = 0; i < calls / 10; ++i) call(i);  // warm caches and lazily built tables
  const std::uint64_t allocations_before = g_allocations.load();
  for (int i = 0; i < calls; ++i) {
    const auto start = Clock::now();
    call(i);
    samples.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
  }
  const std::uint64_t allocations = g_allocations.load() - allocations_before;
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return static_cast<double>(samples[static_cast<std::size_t>(q * (samples.size() - 1))]); };
  // The sample vector was reserved up front, so the loop's own bookkeeping allocates nothing.
  return Figures{at(0.50), at(0.99), static_cast<double>(allocations) / calls};
}

std::string Host(int i) { return "10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }

// The bare pick: the balancer alone over an in-memory list of the same size and weights.
template <typename Balancer>
Figures BarePick(int calls) {
  lb::RegisterLoadBalancers();
  corvane::ConfigurationImpl config;
  config.Init();
  config.SetDefault();
  corvane::InitContext ctx;
  ctx.Config = &config;
  ctx.PluginIndex = 1;
  Balancer balancer;
  if (!balancer.Init(ctx).ok()) return {};
  std::vector<std::shared_ptr<corvane::testing::FakeInstance>> instances;
  for (int i = 0; i < kInstances; ++i) {
    instances.push_back(
        corvane::testing::FakeInstance::Make("instance-" + std::to_string(i), Host(i), 8080, 50 + (i % 4) * 50));
  }
  auto list = corvane::testing::FakeServiceInstances::Make({"Bench", "hot"}, "rev", std::move(instances));
  std::vector<std::string> keys;
  for (int i = 0; i < 4096; ++i) keys.push_back("user-" + std::to_string(i));
  return Time(calls, [&](int i) {
    corvane::Criteria criteria;
    criteria.HashKey = keys[static_cast<std::size_t>(i) & 4095];
    criteria.Cluster = corvane::NewCluster(corvane::SvcClusters::Of(*list), nullptr);
    auto chosen = corvane::ChooseInstance(balancer, criteria, *list);
    (void)chosen;
  });
}

struct BalancerRow {
  const char* name;
  Figures (*bare_pick)(int calls);
};
const BalancerRow kBalancers[] = {{lb::kWeightedRandomName, BarePick<lb::WeightedRandomBalancer>},
                                  {lb::kHashName, BarePick<lb::HashBalancer>},
                                  {lb::kRingHashName, BarePick<lb::RingHashBalancer>},
                                  {lb::kMaglevName, BarePick<lb::MaglevBalancer>},
                                  {lb::kZqcstName, BarePick<lb::ZqcstBalancer>}};

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;
  auto centre = corvane::bench::ScratchCentre::Start("consumer-get-one");
  if (!centre) return 1;

  auto provider = corvane::NewProviderAPIByConfig(centre->ClientConfig("backup-p"));
  if (!provider.ok()) {
    std::fprintf(stderr, "provider: %s\n", provider.error()->Error().c_str());
    return 1;
  }
  for (int i = 0; i < kInstances; ++i) {
    corvane::InstanceRegisterRequest request{.Service = "hot", .Namespace = "Bench", .Host = Host(i), .Port = 8080};
    request.Weight = 50 + (i % 4) * 50;
    request.Metadata = {{"zone", i % 2 == 0 ? "a" : "b"}};
    if (auto st = (*provider)->Register(request); !st.ok()) {
      std::fprintf(stderr, "register %d: %s\n", i, st.error()->Error().c_str());
      return 1;
    }
  }

  auto consumer = corvane::NewConsumerAPIByConfig(centre->ClientConfig("backup-c"));
  if (!consumer.ok()) {
    std::fprintf(stderr, "consumer: %s\n", consumer.error()->Error().c_str());
    return 1;
  }
  const auto deadline = Clock::now() + 60s;
  std::size_t seen = 0;
  while (Clock::now() < deadline) {
    auto all = (*consumer)->GetAllInstances({.Service = "hot", .Namespace = "Bench"});
    if (all.ok() && (seen = all->Instances.size()) == static_cast<std::size_t>(kInstances)) break;
  }
  if (seen != static_cast<std::size_t>(kInstances)) {
    std::fprintf(stderr, "the consumer saw %zu of %d instances\n", seen, kInstances);
    return 1;
  }

  std::vector<std::string> keys;
  for (int i = 0; i < 4096; ++i) keys.push_back("user-" + std::to_string(i));
  std::printf("%d instances, %d calls per row\n", kInstances, calls);
  std::printf("%-15s %12s %12s %12s %12s %12s %10s\n", "balancer", "call p50 ns", "call p99 ns", "pick p50 ns",
              "pick p99 ns", "p50 ratio", "allocs/call");
  for (const BalancerRow& balancer : kBalancers) {
    int failures = 0;
    const Figures call = Time(calls, [&](int i) {
      corvane::GetOneInstanceRequest request{.Service = "hot", .Namespace = "Bench"};
      request.HashKey = keys[static_cast<std::size_t>(i) & 4095];
      request.LbPolicy = balancer.name;
      if (!(*consumer)->GetOneInstance(request).ok()) ++failures;
    });
    const Figures pick = balancer.bare_pick(calls);
    std::printf("%-15s %12.0f %12.0f %12.0f %12.0f %12.2f %10.1f%s\n", balancer.name, call.p50_ns, call.p99_ns,
                pick.p50_ns, pick.p99_ns, pick.p50_ns > 0 ? call.p50_ns / pick.p50_ns : 0.0, call.allocations_per_call,
                failures > 0 ? "  (some calls failed)" : "");
  }

  (*consumer)->SDKContext()->Destroy();
  (*provider)->SDKContext()->Destroy();
  centre->Remove();
  return 0;
}
