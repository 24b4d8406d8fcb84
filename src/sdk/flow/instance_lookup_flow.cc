/*
 * Serves instance look-ups for the engine. Each call borrows a pooled request record, fills it
 * from the request, waits for the registry to supply the destination's instances, runs the enabled
 * routers and asks a load balancer to choose. FetchAndRoute drives fetching and routing, and
 * follows a router's redirect by refreshing the record and fetching again. RouteToClusters can
 * store routed clusters on the instance list, keyed by this flow's chain id and a bitmask of
 * enabled routers, when every router answers from its input alone. ChooseFrom picks or rebuilds a
 * cluster and hands it to the balancer, and Choose wraps that choice into a full response.
 */
#include "sdk/flow/instance_lookup_flow.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "corvane/log.h"
#include "sdk/flow/data/plugin_lookups.h"
#include "sdk/flow/data/sync_resources.h"

namespace corvane {
namespace {

// A pooled record that goes back to its pool when the call ends.
class PooledRecord {
 public:
  // Borrowed through PoolGetCommonInstancesRequest and handed back in the destructor, so the
  // record returns to its pool on every exit path, early failures included.
  explicit PooledRecord(const Supplier* plugins) : record_(PoolGetCommonInstancesRequest(plugins)) {}
  ~PooledRecord() { PoolPutCommonInstancesRequest(std::move(record_)); }
  PooledRecord(const PooledRecord&) = delete;
  PooledRecord& operator=(const PooledRecord&) = delete;
  CommonInstancesRequest& operator*() { return *record_; }
  CommonInstancesRequest* operator->() { return record_.get(); }

 private:
  std::unique_ptr<CommonInstancesRequest> record_;
};

// Used when the wait succeeded but the list is absent or marked as not existing; the message names
// the requested destination service.
SDKErrorPtr NotFound(const CommonInstancesRequest& record) {
  return NewSDKError(ErrCodeServiceNotFound, nullptr, "service {} not found", record.DstService);
}

// Routers whose switches fit one key; a longer chain is never kept.
constexpr std::size_t kMaxKeptRouters = 64;

}  // namespace

// Each flow takes a distinct chain id from a process-wide counter, so answers one flow keeps on a
// shared instance list are not read by a flow with another chain.
InstanceLookupFlow::InstanceLookupFlow(Deps deps) : deps_(std::move(deps)) {
  static std::atomic<std::uint64_t> chains{0};
  // fetch_add returns the previous value, so the first flow gets id 1, the second 2, and no flow
  // gets 0.
  chain_id_ = chains.fetch_add(1) + 1;
  for (const auto& router : deps_.RouterChain) routers_.emplace_back(router, router->Name());
  if (deps_.FinalRouter) routers_.emplace_back(deps_.FinalRouter, deps_.FinalRouter->Name());
  // The key has one bit per router, hence at most 64 routers; one router that needs more than its
  // input turns keeping off for the whole flow.
  keeps_routes_ = routers_.size() <= kMaxKeptRouters &&
                  std::all_of(routers_.begin(), routers_.end(),
                              [](const auto& router) { return router.first->AnswersFromInputAlone(); });
  // The cache is filled only when a supplier is given; a balancer whose look-up fails is left out
  // here.
  if (deps_.Plugins != nullptr) {
    // A name missing here is still asked of the manager, which gives its error.
    for (auto& name : deps_.Plugins->GetPluginsByType(TypeLoadBalancer)) {
      if (auto balancer = GetLoadBalancerByLbType(*deps_.Plugins, name); balancer.ok()) {
        balancers_.emplace_back(std::move(name), std::move(balancer).value());
      }
    }
  }
}

SDKStatus InstanceLookupFlow::SyncGetResources(CommonInstancesRequest& record) {
  // The wait ends early once Stop is called, through the flow's stop token.
  return corvane::SyncGetResources(*deps_.Registry, ResourceSlots::Of(record), stop_.get_token());
}

// A router is on unless ChainEnable names it with false. For example, {"nearby": false} turns off
// only the router named nearby, and routers missing from the map stay on.
bool InstanceLookupFlow::Enabled(const CommonInstancesRequest& record, std::size_t router) const {
  const auto& switches = record.RouteInfo.ChainEnable;
  auto it = switches.find(routers_[router].second);
  return it == switches.end() || it->second;
}

SDKResult<RouteCluster> InstanceLookupFlow::Route(const CommonInstancesRequest& record) const {
  // Starts from every instance in the list; each enabled router filters the previous router's
  // output, and a router error ends the run at once.
  RouteCluster cluster{record.DstInstances->GetInstances(), std::nullopt};
  // Indices below this belong to the chain; the final router, when present, has index chain.
  const std::size_t chain = deps_.RouterChain.size();
  for (std::size_t i = 0; i < routers_.size(); ++i) {
    if (!Enabled(record, i)) continue;
    auto next = routers_[i].first->GetFilteredInstances(cluster);
    if (!next.ok()) return Fail(next.error());
    cluster = std::move(next).value();
    // A redirect ends the chain; the final router does not see it.
    if (cluster.RedirectedService && i < chain) return cluster;
  }
  return cluster;
}

SDKResult<InstanceLookupFlow::Routed> InstanceLookupFlow::RouteToClusters(const CommonInstancesRequest& record) const {
  const ServiceInstances& instances = *record.DstInstances;
  auto all = SvcClusters::Of(instances);
  // For example, with routers 0 and 2 enabled, Enabled becomes 0b101, which is 5.
  RouteKey key{chain_id_, 0};
  if (keeps_routes_) {
    for (std::size_t i = 0; i < routers_.size(); ++i) {
      if (Enabled(record, i)) key.Enabled |= std::uint64_t{1} << i;
    }
    // A kept null entry stands for routing that let everything through, so the list's own clusters
    // are returned.
    if (auto kept = all->FindRouted(key)) return Routed{*kept ? std::move(*kept) : std::move(all), std::nullopt};
  }
  auto route = Route(record);
  if (!route.ok()) return Fail(route.error());
  // Redirects are never stored, so each call that gets one routes again.
  if (route->RedirectedService) return Routed{nullptr, route->RedirectedService};
  // The list's own clusters when routing let every instance through (their values are cached there).
  const bool everything = route->Instances == instances.GetInstances();
  auto routed = everything ? all : std::make_shared<const SvcClusters>(instances, std::move(route->Instances));
  // Null is stored for the pass-through case, so the look-up above maps it back to all.
  if (keeps_routes_) all->StoreRouted(key, everything ? nullptr : routed);
  return Routed{std::move(routed), std::nullopt};
}

SDKStatus InstanceLookupFlow::FetchAndRoute(CommonInstancesRequest& record, Routed& routed) {
  // With kMaxRedirectTimes 1, a redirect at redirects 0 is followed. A second redirect, at
  // redirects 1, fails with ErrCodeInvalidRule. Each pass fetches again because RefreshByRedirect
  // points the record at the target.
  for (int redirects = 0;; ++redirects) {
    if (auto st = SyncGetResources(record); !st.ok()) return st;
    // A successful wait can still leave no usable list; that case is reported as not found before
    // any router runs.
    if (!record.DstInstances || record.DstInstances->IsNotExists()) return Fail(NotFound(record));
    auto route = RouteToClusters(record);
    if (!route.ok()) return Fail(route.error());
    if (!route->RedirectedService) {
      routed = std::move(route).value();
      return {};
    }
    const ServiceKey target = *route->RedirectedService;
    if (redirects >= kMaxRedirectTimes) {
      return Fail(NewSDKError(ErrCodeInvalidRule, nullptr,
                              "redirect times exceed {} in route rule, service {}, namespace {}", kMaxRedirectTimes,
                              target.Service, target.Namespace));
    }
    RefreshByRedirect(record, target);
  }
}

SDKResult<std::shared_ptr<LoadBalancer>> InstanceLookupFlow::BalancerFor(const ServiceInstances& instances,
                                                                         const std::string& lb_policy) const {
  // Order of preference: first a balancer carried by the list's plugin values, then the named
  // policy from the constructor's cache, then the manager's look-up by that name, whose error is
  // returned. With no policy named, the default balancer is used.
  if (const auto& own = instances.GetPluginValues().Loadbalancer) return own;
  if (!lb_policy.empty()) {
    for (const auto& [name, balancer] : balancers_) {
      if (name == lb_policy) return balancer;
    }
    return GetLoadBalancerByLbType(*deps_.Plugins, lb_policy);
  }
  return deps_.DefaultLoadBalancer;
}

SDKResult<InstancePtr> InstanceLookupFlow::ChooseFrom(CommonInstancesRequest& record,
                                                      const std::shared_ptr<const SvcClusters>& routed,
                                                      ClusterPtr& cluster) {
  const ServiceInstances& instances = *record.DstInstances;
  auto balancer = BalancerFor(instances, record.LbPolicy);
  if (!balancer.ok()) return Fail(balancer.error());
  // A cluster already on the criteria is reused. Otherwise one comes from the routed clusters, or
  // from all clusters when nothing was routed.
  cluster = record.Criteria.Cluster;
  if (!cluster) {
    const auto& clusters = routed ? routed : SvcClusters::Of(instances);
    // SharedCluster looks for a cluster matching the destination metadata and the balancer's
    // half-open setting. When it finds none, a new cluster is built and the metadata is added one
    // pair at a time.
    cluster = SvcClusters::SharedCluster(clusters, record.RouteInfo.DestMetadata, (*balancer)->IncludesHalfOpen());
    if (!cluster) {
      cluster = NewCluster(clusters, nullptr);
      for (const auto& [key, value] : record.RouteInfo.DestMetadata) cluster->AddMetadata(key, value);
    }
  }
  // A cluster built on a revision the list no longer has is rebuilt over freshly reloaded
  // clusters, with the old cluster passed to NewCluster.
  if (!instances.HasRevision(cluster->GetRevision())) {
    const ServiceKey& built_on = cluster->GetClusters().GetServiceKey();
    log::Base()->Warnf(
        "cluster invalid, namespace: {}, service:{} cluster revision {},   namespace: {}, service:{} services revision "
        "{}, rebuild cluster",
        built_on.Namespace, built_on.Service, cluster->GetRevision(), instances.GetNamespace(), instances.GetService(),
        instances.GetRevision());
    instances.ReloadServiceClusters();
    cluster = NewCluster(SvcClusters::Of(instances), cluster.get());
  }
  // Stored back so the balancer works on the cluster actually used, and the caller gets it through
  // the cluster parameter.
  record.Criteria.Cluster = cluster;
  return ChooseInstance(**balancer, record.Criteria, instances);
}

SDKResult<OneInstanceResponse> InstanceLookupFlow::Choose(CommonInstancesRequest& record,
                                                          const std::shared_ptr<const SvcClusters>& routed) {
  ClusterPtr cluster;
  auto chosen = ChooseFrom(record, routed, cluster);
  if (!chosen.ok()) return Fail(chosen.error());
  // The chosen instance comes first, followed by any replica nodes left in the criteria's
  // ReplicateInfo.
  std::vector<InstancePtr> picked{*chosen};
  for (const auto& replica : record.Criteria.ReplicateInfo.Nodes) picked.push_back(replica);
  OneInstanceResponse response;
  // Only the InstancesResponse part is assigned here; FlowID is set after.
  static_cast<InstancesResponse&>(response) =
      BuildInstancesResponse(record.DstService, std::move(cluster), *record.DstInstances, std::move(picked));
  response.FlowID = record.FlowID;
  return response;
}

SDKResult<OneInstanceResponse> InstanceLookupFlow::SyncGetOneInstance(GetOneInstanceRequest request) {
  PooledRecord record(deps_.Plugins);
  InitByGetOneRequest(*record, request, *deps_.Config);
  const auto start = std::chrono::steady_clock::now();
  // The lambda gathers every failure into one result, so CallResult.Finish always runs with the
  // elapsed time and the error, if any.
  auto result = [&]() -> SDKResult<OneInstanceResponse> {
    Routed routed;
    if (auto st = FetchAndRoute(*record, routed); !st.ok()) return Fail(st.error());
    return Choose(*record, routed.Clusters);
  }();
  record->CallResult.Finish(result.ok() ? nullptr : result.error(), std::chrono::steady_clock::now() - start);
  return result;
}

SDKResult<InstancePtr> InstanceLookupFlow::SyncChooseInstance(const GetOneInstanceRequest& request) {
  PooledRecord record(deps_.Plugins);
  InitByGetOneRequest(*record, request, *deps_.Config);
  Routed routed;
  // Unlike SyncGetOneInstance, it builds no response and records no call result.
  if (auto st = FetchAndRoute(*record, routed); !st.ok()) return Fail(st.error());
  ClusterPtr cluster;
  return ChooseFrom(*record, routed.Clusters, cluster);
}

SDKResult<InstancesResponse> InstanceLookupFlow::SyncGetInstances(GetInstancesRequest request) {
  PooledRecord record(deps_.Plugins);
  InitByGetMultiRequest(*record, request, *deps_.Config);
  Routed routed;
  if (auto st = FetchAndRoute(*record, routed); !st.ok()) return Fail(st.error());
  const ServiceInstances& instances = *record->DstInstances;
  // With SkipRouteFilter, every instance is returned. FetchAndRoute has still run, so a redirect
  // limit or routing error still fails the call.
  auto response =
      BuildInstancesResponse(record->DstService, NewCluster(SvcClusters::Of(instances), nullptr), instances,
                             record->SkipRouteFilter ? instances.GetInstances() : routed.Clusters->GetInstances());
  response.FlowID = record->FlowID;
  return response;
}

SDKResult<InstancesResponse> InstanceLookupFlow::SyncGetAllInstances(GetAllInstancesRequest request) {
  PooledRecord record(deps_.Plugins);
  InitByGetAllRequest(*record, request, *deps_.Config);
  // No routing and no redirect here, only the wait and the existence check.
  if (auto st = SyncGetResources(*record); !st.ok()) return Fail(st.error());
  if (!record->DstInstances || record->DstInstances->IsNotExists()) return Fail(NotFound(*record));
  const ServiceInstances& instances = *record->DstInstances;
  auto response = BuildInstancesResponse(record->DstService, nullptr, instances, instances.GetInstances());
  response.FlowID = record->FlowID;
  return response;
}

SDKResult<InstancesResponse> InstanceLookupFlow::ProcessRouters(const ProcessRoutersRequest& request) {
  if (!request.DstInstances) return Fail(NewSDKError(ErrCodeAPIInvalidArgument, nullptr, "dstInstances is empty"));
  PooledRecord record(deps_.Plugins);
  InitByProcessRoutersRequest(*record, request);
  // Only Route runs over the caller's instances: there is no registry wait, and any redirect in
  // the result is not followed.
  auto routed = Route(*record);
  if (!routed.ok()) return Fail(routed.error());
  return BuildInstancesResponse(record->DstService, nullptr, *request.DstInstances, routed->Instances);
}

SDKResult<OneInstanceResponse> InstanceLookupFlow::ProcessLoadBalance(const ProcessLoadBalanceRequest& request) {
  if (!request.DstInstances) return Fail(NewSDKError(ErrCodeAPIInvalidArgument, nullptr, "dstInstances is empty"));
  PooledRecord record(deps_.Plugins);
  InitByProcessLoadBalanceRequest(*record, request, *deps_.Config);
  // No routed clusters are passed, so ChooseFrom falls back to the clusters of the given
  // instances.
  return Choose(*record, nullptr);
}

}  // namespace corvane
