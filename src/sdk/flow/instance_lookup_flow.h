// The engine's instance look-ups: turn a request into registry data (waiting
// for remote loads), run the router chain, and let a load balancer choose.
// The engine owns one and forwards its discovery-style calls to it.
//
//   InstanceLookupFlow flow(deps);
//   auto one = flow.SyncGetOneInstance(request);    // OneInstanceResponse
//   flow.Stop();                                    // ends every wait at once
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "corvane/config/configuration.h"
#include "corvane/sdk_error.h"
#include "sdk/cluster/cluster.h"
#include "sdk/contracts/governance.h"
#include "sdk/contracts/loadbalancer/load_balancer.h"
#include "sdk/contracts/localregistry/local_registry.h"
#include "sdk/contracts/manager.h"
#include "sdk/flow/data/instance_requests.h"
#include "sdk/flow/data/request_records.h"

namespace corvane {

// Redirects one call may follow before it fails.
inline constexpr int kMaxRedirectTimes = 1;

class InstanceLookupFlow {
 public:
  struct Deps {
    const Configuration* Config = nullptr;
    const Supplier* Plugins = nullptr;
    std::shared_ptr<LocalRegistry> Registry;
    std::vector<std::shared_ptr<ServiceRouter>> RouterChain;
    std::shared_ptr<ServiceRouter> FinalRouter;
    std::shared_ptr<LoadBalancer> DefaultLoadBalancer;
  };

  explicit InstanceLookupFlow(Deps deps);

  // Waits for the data the record's trigger asks for (code 1004 when it does not come).
  SDKStatus SyncGetResources(CommonInstancesRequest& record);
  // One instance chosen by routing and load balancing; at most one redirect.
  SDKResult<OneInstanceResponse> SyncGetOneInstance(GetOneInstanceRequest request);
  // The same choice for callers that want the instance alone (the public
  // API): no response is built, so a warm call over a shared cluster
  // allocates nothing.
  SDKResult<InstancePtr> SyncChooseInstance(const GetOneInstanceRequest& request);
  // The routed instances.
  SDKResult<InstancesResponse> SyncGetInstances(GetInstancesRequest request);
  // Every instance, unrouted.
  SDKResult<InstancesResponse> SyncGetAllInstances(GetAllInstancesRequest request);
  // The router chain over given instances.
  SDKResult<InstancesResponse> ProcessRouters(const ProcessRoutersRequest& request);
  // A load balancer's choice over given instances.
  SDKResult<OneInstanceResponse> ProcessLoadBalance(const ProcessLoadBalanceRequest& request);

  // Ends waits and sleeps of running and later calls.
  void Stop() { stop_.request_stop(); }

 private:
  // The clusters over what routing let through, or the service a router sent the call to.
  struct Routed {
    std::shared_ptr<const SvcClusters> Clusters;
    std::optional<ServiceKey> RedirectedService;
  };

  // Fetches and routes, following a redirect; leaves the routed clusters in `routed`.
  SDKStatus FetchAndRoute(CommonInstancesRequest& record, Routed& routed);
  // Routes the record's instances; the answer is kept on the instance list
  // when every router answers from its input alone, so a warm call runs no router.
  SDKResult<Routed> RouteToClusters(const CommonInstancesRequest& record) const;
  SDKResult<RouteCluster> Route(const CommonInstancesRequest& record) const;
  bool Enabled(const CommonInstancesRequest& record, std::size_t router) const;
  SDKResult<std::shared_ptr<LoadBalancer>> BalancerFor(const ServiceInstances& instances,
                                                       const std::string& lb_policy) const;
  // Chooses with the record's criteria over its cluster, rebuilt when stale; without
  // one, over the routed instances that carry the request's metadata. Leaves
  // the cluster chosen from in `cluster`.
  SDKResult<InstancePtr> ChooseFrom(CommonInstancesRequest& record, const std::shared_ptr<const SvcClusters>& routed,
                                    ClusterPtr& cluster);
  // ChooseFrom, answered with the full response.
  SDKResult<OneInstanceResponse> Choose(CommonInstancesRequest& record,
                                        const std::shared_ptr<const SvcClusters>& routed);

  Deps deps_;
  // The chain's routers and then the final one, with their names (asked once:
  // a name is a new string each time).
  std::vector<std::pair<std::shared_ptr<ServiceRouter>, std::string>> routers_;
  // Whether routed answers may be kept (every router answers from its input alone).
  bool keeps_routes_ = false;
  std::uint64_t chain_id_ = 0;  // names this flow's chain in the answers kept on instance lists
  // The context's load balancers by name, looked up once: the manager's
  // look-up by name (a map search and a cast) cost more than many a pick.
  std::vector<std::pair<std::string, std::shared_ptr<LoadBalancer>>> balancers_;
  std::stop_source stop_;
};

}  // namespace corvane
