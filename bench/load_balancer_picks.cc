// load_balancer_picks: choices per second of each load balancer over 1,000
// instances of mixed weights, with a warm selector (the ring or table is built
// once per instance list and kept), each pick with its own hash key.
//
//   load_balancer_picks --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "corvane/config/configuration_impl.h"
#include "sdk/plugins/loadbalancer/load_balancers.h"
#include "support/fake_instances.h"

namespace {

using corvane::testing::FakeInstance;
using corvane::testing::FakeServiceInstances;
namespace lb = corvane::loadbalancer;

constexpr int kInstances = 1000;

std::shared_ptr<FakeServiceInstances> MakeList() {
  std::vector<std::shared_ptr<FakeInstance>> instances;
  for (int i = 0; i < kInstances; ++i) {
    const std::string host = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    instances.push_back(FakeInstance::Make("instance-" + std::to_string(i), host, 8080, 50 + (i % 4) * 50));
  }
  return FakeServiceInstances::Make({"Corvane", "bench"}, "rev", std::move(instances));
}

template <typename Balancer>
void BM_Pick(benchmark::State& state) {
  // Each benchmark builds its own balancer from the default configuration, and a failed Init marks
  // the row as an error rather than timing a balancer that is not ready.
  lb::RegisterLoadBalancers();
  corvane::ConfigurationImpl config;
  config.Init();
  config.SetDefault();
  corvane::InitContext ctx;
  ctx.Config = &config;
  ctx.PluginIndex = 1;
  Balancer balancer;
  if (!balancer.Init(ctx).ok()) {
    state.SkipWithError("init failed");
    return;
  }
  auto list = MakeList();
  std::vector<std::string> keys;
  // 4096 is a power of two, so masking the counter with 4095 cycles through every key without a
  // bounds check: the 4097th pick, with next at 4096, reuses key 0.
  for (int i = 0; i < 4096; ++i) keys.push_back("user-" + std::to_string(i));
  std::size_t next = 0;
  for (auto _ : state) {
    corvane::Criteria criteria;
    criteria.HashKey = keys[next++ & 4095];
    // The criteria and their cluster are rebuilt on every iteration, so each timed pick includes
    // that setup.
    criteria.Cluster = corvane::NewCluster(corvane::SvcClusters::Of(*list), nullptr);
    auto chosen = corvane::ChooseInstance(balancer, criteria, *list);
    // Keeps the chosen instance live so the compiler cannot drop the pick as unused.
    benchmark::DoNotOptimize(chosen);
  }
  // kIsRate divides the iteration count by the elapsed time, turning it into picks per second.
  state.counters["picks/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Pick<lb::WeightedRandomBalancer>)->Name("weightedRandom");
BENCHMARK(BM_Pick<lb::HashBalancer>)->Name("hash");
BENCHMARK(BM_Pick<lb::RingHashBalancer>)->Name("ringHash");
BENCHMARK(BM_Pick<lb::MaglevBalancer>)->Name("maglev");
BENCHMARK(BM_Pick<lb::ZqcstBalancer>)->Name("zqcst");

}  // namespace

BENCHMARK_MAIN();
