/*
 * Exercises the plugin manager with fake plugins placed in a scoped empty registry. Each test
 * registers factories by type and name, builds a PluginManager, and drives InitPlugins,
 * StartPlugins and DestroyPlugins, then reads a shared journal that every fake instance writes
 * through a global pointer. A FakePlugin's name picks its behaviour: failsInit, failsStart and
 * failsDestroy make that step fail, and agentShy is disabled in agent mode. The tests check
 * lookups by type, name, id and interface, the exact error text of each failure, and the cleanup
 * that a failure triggers. Misuse of registration or event subscribers ends the process, and death
 * tests check for it.
 */
#include "sdk/contracts/manager.h"

#include <gtest/gtest.h>

#include <map>

#include "corvane/config/configuration_impl.h"
#include "sdk/contracts/registry.h"

namespace corvane {
namespace {

// What happened to every instance, by type and name, across one test.
struct Journal {
  // Counts are kept by instance name, and a name missing from a map means that step never ran for
  // it, which the tests check with count().
  std::map<std::string, int> inits, starts, destroys;
  // Holds the PluginIndex that each instance found in its InitContext during Init.
  std::map<std::string, std::int32_t> init_index;
};
// SetUp sets this and TearDown clears it, so fake plugins may write through it only while a test
// is running.
Journal* g_journal = nullptr;

// A second interface for FakePlugin to implement, giving GetPluginAs something to cast to and the
// registration check something to require.
class Greeter : public virtual Plugin {
 public:
  virtual std::string Greet() const = 0;
};

// A plugin whose behaviour each test sets through its name.
class FakePlugin : public PluginBase, public Greeter {
 public:
  FakePlugin(PluginType type, std::string name) : type_(type), name_(std::move(name)) {}
  PluginType Type() const override { return type_; }
  std::string Name() const override { return name_; }
  std::string Greet() const override { return "hello from " + name_; }
  // The call and its index are journalled before the name is checked, so even the failing instance
  // shows exactly one init.
  SDKStatus Init(InitContext& ctx) override {
    (void)PluginBase::Init(ctx);
    g_journal->inits[name_]++;
    g_journal->init_index[name_] = ctx.PluginIndex;
    // Only failsInit fails here, with an invalid-config error that InitPlugins wraps in a plugin
    // error naming type:name.
    if (name_ == "failsInit") return Fail(NewSDKError(ErrCodeAPIInvalidConfig, nullptr, "bad settings"));
    return {};
  }
  SDKStatus Start() override {
    g_journal->starts[name_]++;
    if (name_ == "failsStart") return Fail(NewSDKError(ErrCodeInternalError, nullptr, "cannot start"));
    return {};
  }
  SDKStatus Destroy() override {
    g_journal->destroys[name_]++;
    if (name_ == "failsDestroy") return Fail(NewSDKError(ErrCodeInternalError, nullptr, "stuck"));
    return {};
  }
  // False only for agentShy, and then only when EnabledOutsideAgentMode says no for the config;
  // SetUp selects agent mode, so that instance is never created.
  bool IsEnable(const Configuration& config) const override {
    return name_ != "agentShy" || EnabledOutsideAgentMode(config);
  }

 private:
  PluginType type_;
  std::string name_;
};

class PluginManagerTest : public ::testing::Test {
 protected:
  // The config is put in agent mode before any test runs, and the context points at it so that
  // Init and IsEnable can read it.
  void SetUp() override {
    g_journal = &journal_;
    config_.Init();
    config_.GetGlobal().GetSystem().SetMode(ModeWithAgent);
    init_context_.Config = &config_;
  }
  void TearDown() override { g_journal = nullptr; }

  static void Register(PluginType type, const std::string& name) {
    // The factory makes a fresh instance on each call, which is why two managers end up with
    // separate objects.
    RegisterPlugin([type, name] { return std::make_unique<FakePlugin>(type, name); });
  }

  // Replaces the registry with an empty one for the whole test; being declared first, it is
  // destroyed after the other members.
  ScopedEmptyPluginRegistry registry_;
  Journal journal_;
  ConfigurationImpl config_;
  InitContext init_context_;
  // Connectors come before filters, and this order decides both the order of Init calls and the
  // PluginIndex values.
  std::vector<PluginType> types_{TypeConfigConnector, TypeConfigFilter};
};

TEST_F(PluginManagerTest, InitialisesEnabledPluginsAndServesLookUps) {
  // The interface has to be registered before the factories, because RegisterPlugin checks each
  // connector implementation against it.
  RegisterPluginInterface(TypeConfigConnector, InterfaceOf<Greeter>("Greeter"));
  Register(TypeConfigConnector, "corvane");
  Register(TypeConfigFilter, "crypto");
  Register(TypeConfigFilter, "agentShy");
  // Ids count registrations from 1, so crypto, registered second, gets 2, and an unknown name is
  // reported as invalid config.
  EXPECT_EQ(GetPluginId(TypeConfigFilter, "crypto").value(), 2);
  EXPECT_EQ(GetPluginId(TypeConfigFilter, "nope").error()->Error(),
            "Corvane-1002(ErrCodeAPIInvalidConfig): GetPlugin: plugin name nope not registered");

  PluginManager manager;
  bool delegate_ran = false;
  ASSERT_TRUE(manager
                  .InitPlugins(
                      types_, nullptr,
                      [&] {
                        delegate_ran = true;
                        return SDKStatus();
                      },
                      init_context_)
                  .ok());
  EXPECT_TRUE(delegate_ran);
  // The index passed to Init is the plugin id: 1 for the connector and 2 for crypto.
  EXPECT_EQ(journal_.init_index["corvane"], 1);
  EXPECT_EQ(journal_.init_index["crypto"], 2);
  EXPECT_EQ(journal_.inits.count("agentShy"), 0u) << "a disabled implementation is never initialised";

  auto greeter = manager.GetPluginAs<Greeter>(TypeConfigConnector, "corvane");
  ASSERT_TRUE(greeter.ok());
  EXPECT_EQ((*greeter)->Greet(), "hello from corvane");
  // A disabled implementation stays registered, but the manager holds no instance of it, so the
  // lookup fails.
  EXPECT_EQ(manager.GetPlugin(TypeConfigFilter, "agentShy").error()->ErrorCode(), ErrCodeAPIInvalidConfig);
  // Lookup by id finds only created instances, and id 9 was never registered, so it is a plugin
  // error.
  EXPECT_EQ(manager.GetPluginById(2).value()->Name(), "crypto");
  EXPECT_EQ(manager.GetPluginById(9).error()->Error(),
            "Corvane-1003(ErrCodePluginError): GetPluginById: not registered plugin id 9");
  // GetPluginsByType returns an empty list for a type that was never initialised, while GetPlugins
  // reports the same case as an error.
  EXPECT_TRUE(manager.GetPluginsByType(TypeLoadBalancer).empty());
  EXPECT_EQ(manager.GetPlugins(TypeLoadBalancer).error()->Error(),
            "Corvane-1003(ErrCodePluginError): GetPlugin: invalid plugin type loadBalancer");

  // A second InitPlugins is refused with an invalid-state error and leaves the existing instances
  // alone.
  auto again = manager.InitPlugins(types_, nullptr, {}, init_context_);
  EXPECT_EQ(again.error()->Error(), "Corvane-1005(ErrCodeInvalidStateError): manager has been initialized");

  ASSERT_TRUE(manager.StartPlugins().ok());
  EXPECT_EQ(journal_.starts["corvane"], 1);
  ASSERT_TRUE(manager.DestroyPlugins().ok());
  EXPECT_EQ(journal_.destroys["crypto"], 1);
  EXPECT_EQ(journal_.destroys.count("agentShy"), 0u);
}

// The connector fails first, so crypto has been created but not initialised when the failure
// comes; both are still destroyed once, and the manager stays uninitialised, so StartPlugins is
// refused.
TEST_F(PluginManagerTest, FailedInitDestroysEveryCreatedInstanceOnce) {
  Register(TypeConfigConnector, "failsInit");
  Register(TypeConfigFilter, "crypto");
  PluginManager manager;
  auto st = manager.InitPlugins(types_, nullptr, {}, init_context_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error()->Error(),
            "Corvane-1003(ErrCodePluginError): InitPlugins: fail to init plugin name configConnector:failsInit, cause: "
            "Corvane-1002(ErrCodeAPIInvalidConfig): bad settings");
  EXPECT_EQ(journal_.destroys["failsInit"], 1);
  EXPECT_EQ(journal_.destroys["crypto"], 1) << "destroyed although its Init never ran";
  EXPECT_EQ(journal_.inits.count("crypto"), 0u);
  EXPECT_FALSE(manager.initialized());
  EXPECT_EQ(manager.StartPlugins().error()->Error(),
            "Corvane-1005(ErrCodeInvalidStateError): manager has not been initialized");
}

// Two failures that come after instances exist, an unknown type value and a delegate that fails,
// each destroy the created connector; the inner scope ends the first manager, so the count reaches
// 2 across both.
TEST_F(PluginManagerTest, UnregisteredTypeAndFailingDelegateCleanUp) {
  Register(TypeConfigConnector, "corvane");
  {
    PluginManager manager;
    ::testing::internal::CaptureStdout();
    auto st =
        manager.InitPlugins(std::vector<PluginType>{TypeConfigConnector, PluginType{4105}}, nullptr, {}, init_context_);
    ::testing::internal::GetCapturedStdout();
    // The unknown type has no name, so the error text ends right after "invalid plugin type ".
    EXPECT_EQ(st.error()->Error(), "Corvane-1003(ErrCodePluginError): InitPlugins: invalid plugin type ");
    EXPECT_EQ(journal_.destroys["corvane"], 1);
  }
  PluginManager manager;
  auto st = manager.InitPlugins(
      std::vector<PluginType>{TypeConfigConnector}, nullptr,
      [] { return SDKStatus(Fail(NewSDKError(ErrCodeInternalError, nullptr, "no engine"))); }, init_context_);
  EXPECT_EQ(st.error()->Error(),
            "Corvane-1003(ErrCodePluginError): InitPlugins: fail to init delegate, cause: "
            "Corvane-1014(ErrCodeInternalError): no engine");
  EXPECT_EQ(journal_.destroys["corvane"], 2);
}

// Start runs in order and stops at failsStart: the instance already started and the failing one
// are both destroyed, while failsDestroy, which comes later, is not started and remains for
// DestroyPlugins.
TEST_F(PluginManagerTest, StartFailureDestroysWhatStartedAndDestroyGathersFailures) {
  Register(TypeConfigConnector, "aStarts");
  Register(TypeConfigConnector, "failsStart");
  Register(TypeConfigFilter, "failsDestroy");
  PluginManager manager;
  ASSERT_TRUE(manager.InitPlugins(types_, nullptr, {}, init_context_).ok());
  auto st = manager.StartPlugins();
  EXPECT_EQ(st.error()->Error(), "Corvane-1014(ErrCodeInternalError): cannot start");
  EXPECT_EQ(journal_.destroys["aStarts"], 1);
  EXPECT_EQ(journal_.destroys["failsStart"], 1);
  EXPECT_EQ(journal_.starts.count("failsDestroy"), 0u) << "plugins after the failing one are not started";

  // DestroyPlugins carries on past a failure and gathers each failing instance as type:name with
  // its cause inside one plugin error.
  auto destroyed = manager.DestroyPlugins();
  EXPECT_EQ(destroyed.error()->Error(),
            "Corvane-1003(ErrCodePluginError): DestroyPlugins: plugins destroy errors, cause: "
            "DestroyPlugins: plugin configFilter:failsDestroy error, Corvane-1014(ErrCodeInternalError): stuck");
}

// The same registry gives both managers the same ids, yet each holds its own instance.
TEST_F(PluginManagerTest, TwoContextsHaveTheirOwnInstancesWithTheSameIds) {
  Register(TypeConfigConnector, "corvane");
  PluginManager first, second;
  std::vector<PluginType> one{TypeConfigConnector};
  ASSERT_TRUE(first.InitPlugins(one, nullptr, {}, init_context_).ok());
  ASSERT_TRUE(second.InitPlugins(one, nullptr, {}, init_context_).ok());
  EXPECT_NE(first.GetPlugin(TypeConfigConnector, "corvane").value(),
            second.GetPlugin(TypeConfigConnector, "corvane").value());
  EXPECT_EQ(first.GetPluginById(1).value()->ID(), second.GetPluginById(1).value()->ID());
}

// Subscribers may be added only before InitPlugins and read only after it, and doing either out of
// order aborts with the quoted message.
TEST_F(PluginManagerTest, EventSubscribersOnlyBeforeInitAndReadOnlyAfter) {
  Register(TypeConfigConnector, "corvane");
  PluginManager manager;
  manager.RegisterEventSubscriber(PluginEventType::OnContextStarted, {[](const PluginEvent&) { return SDKStatus(); }});
  EXPECT_DEATH((void)manager.GetEventSubscribers(PluginEventType::OnContextStarted), "manager has not initialized");
  ASSERT_TRUE(manager.InitPlugins(std::vector<PluginType>{TypeConfigConnector}, nullptr, {}, init_context_).ok());
  EXPECT_EQ(manager.GetEventSubscribers(PluginEventType::OnContextStarted).size(), 1u);
  EXPECT_TRUE(manager.GetEventSubscribers(PluginEventType::OnServiceAdded).empty());
  EXPECT_DEATH(manager.RegisterEventSubscriber(PluginEventType::OnServiceAdded, {}), "manager has initialized");
}

// Registering an interface twice for a type, or registering a plugin that lacks the type's
// registered interface, aborts at registration time.
TEST_F(PluginManagerTest, RegistrationMistakesStopTheProgram) {
  RegisterPluginInterface(TypeConfigConnector, InterfaceOf<Greeter>("Greeter"));
  EXPECT_DEATH(RegisterPluginInterface(TypeConfigConnector, InterfaceOf<Greeter>("Greeter")),
               "duplicate register for plugin type configConnector");
  struct NotAGreeter final : PluginBase {
    PluginType Type() const override { return TypeConfigConnector; }
    std::string Name() const override { return "odd"; }
  };
  EXPECT_DEATH(RegisterPlugin([] { return std::make_unique<NotAGreeter>(); }),
               "plugin odd for type configConnector must implement Greeter interface");
}

}  // namespace
}  // namespace corvane
