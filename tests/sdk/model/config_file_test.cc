/*
 * Tests the checks on DefaultConfigFileMetadata and a few small model helpers: namespace, file
 * group and file name are checked in that order, only the first empty one is reported, and a null
 * pointer gets its own message.
 */
#include "corvane/config_file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(ConfigFileMetadata, CheckReportsTheFirstMissingName) {
  struct Case {
    DefaultConfigFileMetadata metadata;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {{"ns", "g", "f", AgentMode}, std::nullopt},
      {{"", "", "", SDKMode}, "namespace connot be empty"},
      {{"ns", "", "", SDKMode}, "fileGroup cannot be empty"},
      {{"ns", "g", "", SDKMode}, "fileName cannot be empty"},
  };
  for (const auto& c : cases) {
    auto st = CheckConfigFileMetadata(&c.metadata);
    if (c.error) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), *c.error);
    } else {
      EXPECT_TRUE(st.ok());
    }
  }
  EXPECT_EQ(CheckConfigFileMetadata(nullptr).error().message(), "configFileMetadata is nil");
}

TEST(ConfigFileMetadata, RequestModesAndChangeTypes) {
  EXPECT_EQ(RequestModeText(SDKMode), "sdk");
  EXPECT_EQ(RequestModeText(AgentMode), "agent");
  // The Added change type converts to the integer 2.
  EXPECT_EQ(fmt::format("{}", static_cast<int>(Added)), "2");
  Persistent none;
  // A default Persistent returns an empty encoding, path and post command.
  EXPECT_EQ(none.GetEncoding(), "");
  EXPECT_EQ(none.GetPath(), "");
  EXPECT_EQ(none.GetPostCmd(), "");
}

}  // namespace
}  // namespace corvane
