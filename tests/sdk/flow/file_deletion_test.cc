// A file that does not exist is a state of its own inside the library, not a
// text: a release whose content is the not-exist text stays a release, and the
// cache file keeps its byte form.
#include <fstream>

#include "file_flow_fixture.h"

namespace corvane::configuration {
namespace {

using namespace file_flow_testing;  // NOLINT(google-build-using-namespace): the bench this file tests on

const std::string kText = kNotExistedFileContent;

// The release text "@@not_existed@@" is content like any other; only the change
// type (and the release state) tells a file that is gone from one that holds it.
TEST_F(FileFlowTest, ContentThatIsTheNotExistTextStaysARelease) {
  Flow();
  auto file = Get("s.yaml");  // not released yet
  EXPECT_EQ(file->GetReleaseState(), ReleaseState::kNotReleased);
  auto queue = file->AddChangeListenerWithChannel();
  AwaitWatchCalls(1);

  struct Step {
    const char* what;
    bool released;  // with the not-exist text as its content
    ChangeType type;
    std::string old_value;
    std::string new_value;
    ReleaseState state;
  };
  const Step steps[] = {
      {"first release", true, Added, kText, kText, ReleaseState::kReleased},
      {"deleted", false, Deleted, kText, "", ReleaseState::kNotReleased},
      {"released again", true, Modified, "", kText, ReleaseState::kReleased},
  };
  std::uint64_t version = 0;
  std::size_t watches = 1;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ++version;
    if (step.released) {
      connector_->SetRelease("s.yaml", Released(kText, version));
    } else {
      connector_->Remove("s.yaml");
    }
    connector_->AnswerWatchWithChange("s.yaml", version);
    AwaitWatchCalls(++watches);
    auto event = queue->GetFor(kDeadline);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->ChangeType, step.type);
    EXPECT_EQ(event->OldValue, step.old_value);
    EXPECT_EQ(event->NewValue, step.new_value);
    EXPECT_EQ(file->GetContent(), step.new_value);
    EXPECT_EQ(file->HasContent(), step.released);
    EXPECT_EQ(file->GetReleaseState(), step.state);
  }
}

// The not-exist record's byte form survives a load and a save unchanged, so
// cache files written by any earlier version read the same; falling back to one
// tells of a file that is gone instead of serving the record's text.
TEST_F(FileFlowTest, NotExistCacheFileRoundTripsAndFallsBackAsGone) {
  const std::string stored =
      R"({"Namespace":"ns","FileGroup":"app","FileName":"gone.yaml","SourceContent":"@@not_existed@@",)"
      R"("Version":0,"Md5":"","Encrypted":false,"PublicKey":"","Tags":null,"VersionName":"","NotExist":true,)"
      R"("Mode":0,"Persistent":{"Encoding":"","Path":"","PostCmd":""}})";
  std::ofstream(CachePath("gone.yaml")) << stored;

  auto handler = NewCachePersistHandler(dir_.path(), 0, 0, std::chrono::milliseconds(1));
  ASSERT_TRUE(handler.ok());
  Record loaded;
  ASSERT_TRUE((*handler)->LoadMessageFromFile(CacheFileName(kNs, kGroup, "gone.yaml"), loaded).ok());
  EXPECT_TRUE(loaded.NotExist);
  (*handler)->SaveMessageToFile("again.json", loaded);
  EXPECT_EQ(corvane::testing::ReadFile(dir_ / "again.json"), stored);

  // A cached release whose content is the text is a release, and served as one.
  Record text_release;
  text_release.Namespace = kNs;
  text_release.FileGroup = kGroup;
  text_release.FileName = "text.yaml";
  text_release.SourceContent = kText;
  text_release.Version = 2;
  (*handler)->SaveMessageToFile(CacheFileName(kNs, kGroup, "text.yaml"), text_release);

  connector_->SetOutage(FakeConnector::Outage::kTransport);
  Flow();
  auto gone = Get("gone.yaml", /*subscribe=*/false);
  EXPECT_EQ(gone->GetReleaseState(), ReleaseState::kNotReleased);
  EXPECT_FALSE(gone->HasContent());
  EXPECT_EQ(gone->GetContent(), "");

  auto text = Get("text.yaml", /*subscribe=*/false);
  EXPECT_EQ(text->GetReleaseState(), ReleaseState::kReleased);
  EXPECT_TRUE(text->HasContent());
  EXPECT_EQ(text->GetContent(), kText);
  EXPECT_EQ(corvane::testing::ReadFile(CachePath("gone.yaml")), stored) << "a fall-back leaves the cache alone";
}

}  // namespace
}  // namespace corvane::configuration
