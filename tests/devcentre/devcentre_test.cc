// The development centre through its own interfaces: real gRPC and HTTP on
// 127.0.0.1 with ephemeral ports, a real directory, and the binary as a process.
#include <signal.h>

#include <ctime>
#include <future>
#include <regex>

#include "devcentre_fixture.h"
#include "support/child_process.h"

namespace corvane::devcentre {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST_F(DevCentreTest, WritingFilesPublishesReleasesWithTheirSettings) {
  // Settings map a file name to encoding, output path, postCmd and tags. Each comes back in the
  // release's persistent fields and tags.
  Put(Path("demo/app/.corvane.yaml"),
      "app.yaml:\n  encoding: GBK\n  path: demo-out/app\n  postCmd: echo done\n  tags:\n    env: dev\n    team: "
      "core\n");
  Put(Path("demo/app/app.yaml"), "port: 80\n");
  // The files exist before Start, so the first scan publishes app.yaml as version 1 with nothing
  // to wait for.
  Start();
  const FileKey app{"demo", "app", "app.yaml"};

  const auto first = client_->Get(app);
  ASSERT_EQ(first.code().value(), kSuccess) << first.info().value();
  const auto& file = first.configfile();
  EXPECT_EQ(file.namespace_().value(), "demo");
  EXPECT_EQ(file.group().value(), "app");
  EXPECT_EQ(file.file_name().value(), "app.yaml");
  EXPECT_EQ(file.content().value(), "port: 80\n");
  EXPECT_EQ(file.version().value(), 1u);
  // md5 is the hex digest of the content, and the release name is "v" followed by the version.
  EXPECT_EQ(file.md5().value(), Md5Hex("port: 80\n"));
  EXPECT_EQ(file.name().value(), "v1");
  EXPECT_FALSE(file.encrypted().value());
  EXPECT_EQ(file.persistent().encoding(), "GBK");
  EXPECT_EQ(file.persistent().path(), "demo-out/app");
  EXPECT_EQ(file.persistent().post_cmd(), "echo done");
  EXPECT_EQ(Tags(file), (std::map<std::string, std::string>{{"env", "dev"}, {"team", "core"}}));

  // The same content again is no release; a second file shows that the rewrite has been scanned.
  Put(Path("demo/app/app.yaml"), "port: 80\n");
  Put(Path("demo/app/barrier.txt"), "b");
  ASSERT_TRUE(WaitForVersion({"demo", "app", "barrier.txt"}, 1));
  EXPECT_EQ(VersionOf(app), 1u);
  // The group listing's revision changes whenever a file in the group gets a new release, as the
  // next comparison checks.
  const std::string revision_before = client_->List("demo", "app").revision().value();

  Put(Path("demo/app/app.yaml"), "port: 81\n");
  ASSERT_TRUE(WaitForVersion(app, 2));
  EXPECT_EQ(client_->Get(app).configfile().content().value(), "port: 81\n");
  const std::string revision_after = client_->List("demo", "app").revision().value();
  EXPECT_NE(revision_after, revision_before);

  // A change of settings alone is a release too.
  Put(Path("demo/app/.corvane.yaml"), "app.yaml:\n  encoding: GBK\n  path: demo-out/other\n");
  ASSERT_TRUE(WaitForVersion(app, 3));
  const auto third = client_->Get(app).configfile();
  EXPECT_EQ(third.persistent().path(), "demo-out/other");
  EXPECT_EQ(third.persistent().post_cmd(), "");
  EXPECT_TRUE(Tags(third).empty());
  EXPECT_EQ(third.content().value(), "port: 81\n");
  EXPECT_NE(client_->List("demo", "app").revision().value(), revision_after);

  const std::string logs = Logs();
  EXPECT_NE(logs.find("publish \"demo/app/app.yaml\" version=3"), std::string::npos) << logs;
  // "port: 8" matches both contents written, "port: 80" and "port: 81".
  EXPECT_EQ(logs.find("port: 8"), std::string::npos) << "file content must never be logged";
}

TEST_F(DevCentreTest, WatchAnswersWithinMillisecondsOfAChange) {
  Put(Path("demo/app/a.txt"), "1");
  Put(Path("demo/app/b.txt"), "1");
  Start();
  const FileKey a{"demo", "app", "a.txt"};
  const FileKey b{"demo", "app", "b.txt"};

  // Both files are at version 1 and the watch names version 1 for each, so nothing is newer and
  // the call must block until a change.
  auto pending = std::async(std::launch::async, [&] { return client_->Watch({{a, 1}, {b, 1}}); });
  ASSERT_EQ(pending.wait_for(100ms), std::future_status::timeout) << "nothing is newer yet: the watch must wait";
  // Taken just before the write, so the latency covers detecting the file change as well as
  // answering the watch.
  const auto written = std::chrono::steady_clock::now();
  Put(Path("demo/app/b.txt"), "2");
  const auto answer = pending.get();
  const auto latency = std::chrono::steady_clock::now() - written;

  EXPECT_EQ(answer.code().value(), kSuccess);
  EXPECT_EQ(answer.configfile().file_name().value(), "b.txt");
  EXPECT_EQ(answer.configfile().version().value(), 2u);
  EXPECT_EQ(answer.configfile().md5().value(), Md5Hex("2"));
  // The hold time is 10 s: an answer this fast can only come from the change.
  EXPECT_LT(latency, 2s);

  // A client that is behind hears at once, about the first of its files that is newer.
  const auto behind = client_->Watch({{a, 0}, {b, 1}});
  EXPECT_EQ(behind.code().value(), kSuccess);
  // With a at 0 and b at 1, both are newer on the centre (a is at 1, b at 2). The answer names a,
  // the first of the watched files in request order.
  EXPECT_EQ(behind.configfile().file_name().value(), "a.txt");
  EXPECT_EQ(behind.configfile().version().value(), 1u);
}

TEST_F(DevCentreTest, WatchWithoutChangeEndsWithDataNoChangeAfterTheHold) {
  Put(Path("demo/app/a.txt"), "1");
  // The hold is cut to 200 ms. A kNoChange answer arriving after at least 150 ms, and well under 5
  // s, shows the watch was held and then timed out.
  Start([](DevCentreOptions& o) { o.hold = 200ms; });
  const FileKey a{"demo", "app", "a.txt"};

  // Three cases are all held rather than refused: the current version, a name never seen watched
  // at 0, and an unknown namespace.
  for (const auto& watched : std::vector<std::pair<FileKey, std::uint64_t>>{
           {a, 1}, {{"demo", "app", "never-existed.txt"}, 0}, {{"nosuch", "grp", "x"}, 3}}) {
    const auto started = std::chrono::steady_clock::now();
    const auto answer = client_->Watch({watched});
    const auto held = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(answer.code().value(), kNoChange) << watched.first.Text();
    EXPECT_FALSE(answer.has_configfile());
    EXPECT_GE(held, 150ms);
    EXPECT_LT(held, 5s);
  }

  // A client that gives up is forgotten; the centre goes on answering others.
  grpc::Status status;
  // The client deadline of 50 ms is shorter than the hold. The next watch still answering with
  // version 2 shows the abandoned call did not block the centre.
  client_->Watch({{a, 1}}, &status, 50ms);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  Put(Path("demo/app/a.txt"), "2");
  EXPECT_EQ(client_->Watch({{a, 1}}).configfile().version().value(), 2u);
}

TEST_F(DevCentreTest, DeletingAFileEndsItsReleaseAndTellsWatchersOnce) {
  Put(Path("demo/app/a.txt"), "1");
  Put(Path("demo/app/b.txt"), "1");
  Start([](DevCentreOptions& o) { o.hold = 1s; });
  const FileKey a{"demo", "app", "a.txt"};

  auto pending = std::async(std::launch::async, [&] { return client_->Watch({{a, 1}}); });
  ASSERT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  // Removing the file wakes the watch with version 2 and an empty md5: deletion counts as a
  // release of its own.
  fs::remove(Path("demo/app/a.txt"));
  const auto answer = pending.get();
  EXPECT_EQ(answer.code().value(), kSuccess);
  EXPECT_EQ(answer.configfile().file_name().value(), "a.txt");
  EXPECT_EQ(answer.configfile().version().value(), 2u) << "an ended release is newer than the last one";
  EXPECT_EQ(answer.configfile().md5().value(), "");

  const auto fetched = client_->Get(a);
  EXPECT_EQ(fetched.code().value(), kNotFound);
  EXPECT_FALSE(fetched.has_configfile());
  const auto listing = client_->List("demo", "app");
  ASSERT_EQ(listing.config_file_infos_size(), 1);
  EXPECT_EQ(listing.config_file_infos(0).file_name().value(), "b.txt");

  // Told once: a client that knows the deletion, or never had the file, is not woken again.
  EXPECT_EQ(client_->Watch({{a, 2}}).code().value(), kNoChange);
  EXPECT_EQ(client_->Watch({{a, 0}}).code().value(), kNoChange);
  EXPECT_EQ(client_->Watch({{a, 1}}).configfile().version().value(), 2u) << "a client that missed it hears at once";

  Put(Path("demo/app/a.txt"), "again");
  // The recreated file gets version 3, above the ended release's 2, so watchers that saw the
  // deletion are woken again.
  ASSERT_TRUE(WaitForVersion(a, 3)) << "a file created again is newer than its ended release";
  EXPECT_EQ(client_->Get(a).configfile().content().value(), "again");
}

TEST_F(DevCentreTest, WithATokenEveryOtherCallGetsUnauthorizedAndNothingElse) {
  Put(Path("demo/app/a.txt"), "1");
  Start([](DevCentreOptions& o) { o.token = "s3cret-token"; });
  const FileKey a{"demo", "app", "a.txt"};

  // The token variants are absent, empty, wrong, and the right token with extra characters
  // appended, so matching only a prefix would not let the last one through.
  for (const auto& token : std::vector<std::optional<std::string>>{std::nullopt, "", "wrong", "s3cret-token2"}) {
    ConfigClient client(centre_->config_address(), token);
    const auto fetched = client.Get(a);
    EXPECT_EQ(fetched.code().value(), kUnauthorized);
    EXPECT_FALSE(fetched.has_configfile());
    const auto watched = client.Watch({{a, 0}});
    EXPECT_EQ(watched.code().value(), kUnauthorized);
    EXPECT_FALSE(watched.has_configfile());
    const auto listing = client.List("demo", "app");
    EXPECT_EQ(listing.code().value(), kUnauthorized);
    EXPECT_EQ(listing.config_file_infos_size(), 0);
    EXPECT_EQ(listing.revision().value(), "");
    EXPECT_EQ(client.Create({"demo", "app", "new.txt"}, "x").code().value(), kUnauthorized);
  }
  // Create was refused for every bad token, so the file must not exist on disk either.
  EXPECT_FALSE(fs::exists(Path("demo/app/new.txt")));

  ConfigClient good(centre_->config_address(), "s3cret-token");
  EXPECT_EQ(good.Get(a).code().value(), kSuccess);

  auto stub =
      v1::CorvaneGRPC::NewStub(grpc::CreateChannel(centre_->discovery_address(), grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  // The discovery service reads the token from the x-corvane-token metadata. The gRPC status stays
  // ok and the refusal is carried in the response code.
  context.AddMetadata("x-corvane-token", "wrong");
  v1::Client report;
  v1::Response response;
  ASSERT_TRUE(stub->ReportClient(&context, report, &response).ok());
  EXPECT_EQ(response.code().value(), kUnauthorized);

  EXPECT_EQ(Logs().find("s3cret-token"), std::string::npos) << "the token must never be logged";
}

TEST_F(DevCentreTest, EncryptedFileDecryptsWithTheClientLibrarysCrypto) {
  const std::string plain = "password=hunter2\n";
  Put(Path("demo/app/.corvane.yaml"), "secret.properties:\n  encrypted: true\n  tags: {env: dev}\n");
  Put(Path("demo/app/secret.properties"), plain);
  Start();
  const FileKey secret{"demo", "app", "secret.properties"};

  // Without a public key the client only learns that the file is encrypted.
  const auto first = client_->Get(secret);
  ASSERT_EQ(first.code().value(), kSuccess);
  // Without a public key, the content is not the plain text, yet md5 is still the digest of the
  // plain text. An internal-encryptalgo tag of AES joins the configured tags.
  EXPECT_TRUE(first.configfile().encrypted().value());
  EXPECT_EQ(Tags(first.configfile()),
            (std::map<std::string, std::string>{{"env", "dev"}, {"internal-encryptalgo", "AES"}}));
  EXPECT_NE(first.configfile().content().value(), plain);
  EXPECT_EQ(first.configfile().md5().value(), Md5Hex(plain));

  auto keys = crypto::GenerateRSAKey();
  ASSERT_TRUE(keys.ok());
  // With a public key, the centre adds the data key in the internal-datakey tag, base64 and
  // encrypted with that key. The private key recovers the 16-byte AES key that decrypts the
  // content.
  const auto second = client_->Get(secret, keys->PublicKey);
  ASSERT_EQ(second.code().value(), kSuccess);
  const auto tags = Tags(second.configfile());
  ASSERT_TRUE(tags.contains("internal-datakey"));
  auto data_key = crypto::DecryptFromBase64(tags.at("internal-datakey"), keys->PrivateKey);
  ASSERT_TRUE(data_key.ok()) << data_key.error().message();
  EXPECT_EQ(data_key->size(), 16u);
  auto decrypted = crypto::AesCrypto().Decrypt(second.configfile().content().value(), *data_key);
  ASSERT_TRUE(decrypted.ok()) << decrypted.error().message();
  EXPECT_EQ(*decrypted, plain);

  // A public key that is not one is refused with a clear answer.
  const auto garbage = client_->Get(secret, "bm90IGEga2V5");
  // Dividing by 1000 checks only the leading digits: any code from 400000 to 400999 passes.
  EXPECT_EQ(garbage.code().value() / 1000, 400u);
  EXPECT_FALSE(garbage.has_configfile());

  // The data key outlives a restart: same version, same ciphertext.
  Restart();
  const auto again = client_->Get(secret);
  EXPECT_EQ(again.configfile().version().value(), 1u);
  // The same ciphertext after Restart means the data key was kept with the release, not made anew
  // on start.
  EXPECT_EQ(again.configfile().content().value(), first.configfile().content().value());
  EXPECT_EQ(Logs().find("hunter2"), std::string::npos);
}

TEST_F(DevCentreTest, GroupListingNamesReleasesWithUtcReleaseTimes) {
  Put(Path("demo/app/a.txt"), "a");
  Put(Path("demo/app/conf/db.ini"), "[db]\n");
  // The hidden file, the .git directory and the hidden file under conf are all skipped, so two of
  // the five files are listed.
  Put(Path("demo/app/.hidden"), "h");
  Put(Path("demo/app/.git/config"), "g");
  Put(Path("demo/app/conf/.swap"), "s");
  Start();

  const auto listing = client_->List("demo", "app");
  ASSERT_EQ(listing.code().value(), kSuccess) << listing.info().value();
  EXPECT_EQ(listing.namespace_(), "demo");
  EXPECT_EQ(listing.group(), "app");
  EXPECT_EQ(listing.revision().value().size(), 32u);
  ASSERT_EQ(listing.config_file_infos_size(), 2);
  const std::regex time_format(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
  const std::map<std::string, std::string> contents{{"a.txt", "a"}, {"conf/db.ini", "[db]\n"}};
  // std::map iterates in key order, so the listing is expected in name order: "a.txt" before
  // "conf/db.ini".
  auto expected = contents.begin();
  for (const auto& info : listing.config_file_infos()) {
    EXPECT_EQ(info.namespace_().value(), "demo");
    EXPECT_EQ(info.group().value(), "app");
    EXPECT_EQ(info.file_name().value(), expected->first);
    EXPECT_EQ(info.md5().value(), Md5Hex(expected->second));
    EXPECT_EQ(info.version().value(), 1u);
    EXPECT_FALSE(info.has_content());
    const std::string released = info.release_time().value();
    ASSERT_TRUE(std::regex_match(released, time_format)) << released;
    std::tm parts{};
    ASSERT_NE(strptime(released.c_str(), "%Y-%m-%d %H:%M:%S", &parts), nullptr);
    // timegm reads the parts as UTC. Landing within 600 s of now fails any zone offset of ten
    // minutes or more, which local time would show.
    EXPECT_LT(std::abs(static_cast<long>(timegm(&parts) - std::time(nullptr))), 600L) << "UTC, not local time";
    ++expected;
  }

  // A missing group and a missing namespace both answer NotFound. Only the unknown namespace is
  // checked in the log.
  EXPECT_EQ(client_->List("demo", "nope").code().value(), kNotFound);
  EXPECT_EQ(client_->List("nosuch", "app").code().value(), kNotFound);
  EXPECT_EQ(client_->Get({"nosuch", "app", "a.txt"}).code().value(), kNotFound);
  EXPECT_NE(Logs().find("unknown namespace \"nosuch\""), std::string::npos);
}

TEST_F(DevCentreTest, BrokenInputFailsOnlyWhatItConcerns) {
  // Three groups: bad has settings that do not parse, mixed has one file that is not UTF-8, and
  // good has neither. Each fault must stay inside its own group.
  Put(Path("demo/bad/.corvane.yaml"), "a.txt: [unclosed\n");
  Put(Path("demo/bad/a.txt"), "a");
  Put(Path("demo/mixed/ok.txt"), "ok");
  Put(Path("demo/mixed/binary.bin"), std::string("\xff\xfe\x00\x01", 4));
  Put(Path("demo/good/a.txt"), "a");
  Start();

  const auto bad = client_->Get({"demo", "bad", "a.txt"});
  EXPECT_EQ(bad.code().value(), 500000u);
  EXPECT_NE(bad.info().value().find(".corvane.yaml"), std::string::npos) << bad.info().value();
  EXPECT_EQ(client_->List("demo", "bad").code().value(), 500000u);

  const auto binary = client_->Get({"demo", "mixed", "binary.bin"});
  EXPECT_EQ(binary.code().value(), 500000u);
  EXPECT_NE(binary.info().value().find("not UTF-8"), std::string::npos) << binary.info().value();
  EXPECT_EQ(client_->Get({"demo", "mixed", "ok.txt"}).code().value(), kSuccess);
  const auto mixed = client_->List("demo", "mixed");
  EXPECT_EQ(mixed.code().value(), 500000u) << "a listing without the file would make agents delete it";
  EXPECT_NE(mixed.info().value().find("binary.bin"), std::string::npos);

  EXPECT_EQ(client_->Get({"demo", "good", "a.txt"}).code().value(), kSuccess);
  EXPECT_NE(Logs().find("malformed"), std::string::npos);

  // Fixing the settings recovers the group without a restart. The poll waits for the rescan.
  Put(Path("demo/bad/.corvane.yaml"), "a.txt:\n  path: out\n");
  ASSERT_TRUE(testing::WaitFor([&] { return client_->Get({"demo", "bad", "a.txt"}).code().value() == kSuccess; }));
  EXPECT_EQ(client_->Get({"demo", "bad", "a.txt"}).configfile().persistent().path(), "out");
}

TEST(GroupSettingsTest, ParsesKnownSettingsAndNamesTheFaultOtherwise) {
  auto parsed = ParseGroupSettings(
      "a.txt:\n  encoding: GBK\n  path: out\n  postCmd: echo hi\n  encrypted: true\n  tags: {k: v, n: 1}\n"
      "conf/b.ini:\n");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  const FileSettings& a = parsed->at("a.txt");
  EXPECT_EQ(a.encoding, "GBK");
  EXPECT_EQ(a.path, "out");
  EXPECT_EQ(a.post_cmd, "echo hi");
  EXPECT_TRUE(a.encrypted);
  EXPECT_EQ(a.tags, (std::map<std::string, std::string>{{"k", "v"}, {"n", "1"}}));
  // conf/b.ini with no value gets the default settings, so its Fingerprint equals that of
  // FileSettings{}.
  EXPECT_EQ(parsed->at("conf/b.ini").Fingerprint(), FileSettings{}.Fingerprint());
  EXPECT_NE(a.Fingerprint(), FileSettings{}.Fingerprint());
  EXPECT_TRUE(ParseGroupSettings("").ok());

  // Each bad input is paired with a fragment its error message must contain, so a fault is named,
  // not just detected.
  for (const auto& [yaml, fault] : std::vector<std::pair<std::string, std::string>>{
           {"a.txt:\n  pth: out\n", "unknown setting"},
           {"a.txt:\n  encrypted: maybe\n", "true or false"},
           {"a.txt:\n  tags: [x]\n", "map of tags"},
           {"a.txt: [unclosed\n", "line"},
           {"- a.txt\n", "map from file names"},
       }) {
    auto result = ParseGroupSettings(yaml);
    ASSERT_FALSE(result.ok()) << yaml;
    EXPECT_NE(result.error().message().find(fault), std::string::npos) << result.error().message();
  }
}

TEST_F(DevCentreTest, NamesThatLeaveTheTreeAreRefused) {
  testing::TempDir outside;
  Put(outside / "secret.txt", "outside");
  Put(Path("demo/app/a.txt"), "a");
  // Three links: one to a file outside the root, one to a directory outside, and one to a file
  // inside the served tree.
  fs::create_symlink(outside / "secret.txt", Path("demo/app/escape.txt"));
  fs::create_symlink(outside.path(), Path("demo/app/escape-dir"));
  fs::create_symlink(Path("demo/app/a.txt"), Path("demo/app/inside.txt"));
  Start();

  // Refused names cover parent steps, absolute paths, an embedded NUL (built with length 3 so it
  // survives), the settings file, hidden and empty path parts, an empty name, bad namespace or
  // group names, and the centre's own state directory.
  const std::vector<FileKey> refused{
      {"demo", "app", "../../etc/passwd"},
      {"demo", "app", "/etc/passwd"},
      {"demo", "app", "conf/../../x"},
      {"demo", "app", std::string("a\0b", 3)},
      {"demo", "app", ".corvane.yaml"},
      {"demo", "app", "sub/.hidden"},
      {"demo", "app", "a//b"},
      {"demo", "app", ""},
      {"..", "app", "a.txt"},
      {"demo", "..", "a.txt"},
      {"demo", "app/..", "a.txt"},
      {".corvane-devcentre", "x", "state.json"},
  };
  auto files_under_root = [&] {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root_.path())) files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    return files;
  };
  // Taken before the loop so that the comparison after it can show no refused Get, Create or Watch
  // created or removed anything under the root.
  const auto files_before = files_under_root();
  for (const auto& key : refused) {
    const auto fetched = client_->Get(key);
    EXPECT_EQ(fetched.code().value() / 1000, 400u) << key.Text();
    // A refused name must get its own 400-class code, not NotFound, which would only say the file
    // is absent.
    EXPECT_NE(fetched.code().value(), kNotFound) << key.Text() << ": refused, not merely absent";
    EXPECT_FALSE(fetched.has_configfile());
    EXPECT_EQ(client_->Create(key, "x").code().value() / 1000, 400u) << key.Text();
    EXPECT_EQ(client_->Watch({{key, 0}}).code().value() / 1000, 400u) << key.Text();
  }
  EXPECT_EQ(files_under_root(), files_before) << "a refused name writes nothing";

  // Links: one leading out is neither served nor written through; one inside is served.
  EXPECT_EQ(client_->Get({"demo", "app", "escape.txt"}).code().value(), kNotFound);
  EXPECT_EQ(client_->Update({"demo", "app", "escape.txt"}, "pwned").code().value() / 1000, 400u);
  EXPECT_EQ(client_->Create({"demo", "app", "escape-dir/new.txt"}, "pwned").code().value() / 1000, 400u);
  EXPECT_EQ(testing::ReadFile(outside / "secret.txt"), "outside");
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
  EXPECT_EQ(client_->Get({"demo", "app", "inside.txt"}).configfile().content().value(), "a");
  EXPECT_NE(Logs().find("leads outside the root"), std::string::npos);
}

TEST_F(DevCentreTest, CreateUpdateAndPublishWriteThroughTheDirectory) {
  Put(Path("demo/app/a.txt"), "a");
  Start();
  const FileKey fresh{"demo", "app", "new/b.txt"};

  const auto created = client_->Create(fresh, "hello");
  ASSERT_EQ(created.code().value(), kSuccess) << created.info().value();
  EXPECT_EQ(created.configfile().version().value(), 1u);
  EXPECT_EQ(testing::ReadFile(Path("demo/app/new/b.txt")), "hello");
  EXPECT_EQ(client_->Get(fresh).configfile().content().value(), "hello") << "published at once";

  // Creating a file that exists is refused, and the content on disk stays "hello".
  EXPECT_EQ(client_->Create(fresh, "again").code().value(), 400201u);
  EXPECT_EQ(testing::ReadFile(Path("demo/app/new/b.txt")), "hello");

  const auto updated = client_->Update(fresh, "bye");
  ASSERT_EQ(updated.code().value(), kSuccess);
  EXPECT_EQ(updated.configfile().version().value(), 2u);
  EXPECT_EQ(client_->Get(fresh).configfile().content().value(), "bye");
  EXPECT_EQ(client_->Update({"demo", "app", "missing.txt"}, "x").code().value(), kNotFound);
  EXPECT_FALSE(fs::exists(Path("demo/app/missing.txt")));

  const auto published = client_->Publish(fresh);
  EXPECT_EQ(published.code().value(), kSuccess);
  // Publish of unchanged content returns the current release, version 2, rather than making a new
  // one.
  EXPECT_EQ(published.configfile().version().value(), 2u);
  EXPECT_EQ(client_->Publish({"demo", "app", "missing.txt"}).code().value(), kNotFound);

  EXPECT_EQ(client_->Create({"fresh", "grp", "x.txt"}, "x").code().value(), kSuccess)
      << "namespaces are made as needed";
  EXPECT_EQ(client_->Get({"fresh", "grp", "x.txt"}).configfile().content().value(), "x");
}

TEST_F(DevCentreTest, VersionsSurviveARestart) {
  Put(Path("demo/app/a.txt"), "1");
  Put(Path("demo/app/b.txt"), "1");
  Start();
  const FileKey a{"demo", "app", "a.txt"};
  const FileKey b{"demo", "app", "b.txt"};
  Put(Path("demo/app/a.txt"), "2");
  ASSERT_TRUE(WaitForVersion(a, 2));
  const auto before = client_->Get(a).configfile();
  const std::string revision = client_->List("demo", "app").revision().value();
  // Resetting the handle stops the centre, so the following file changes happen with nothing
  // watching.
  centre_.reset();

  // While the centre is down: b goes, a is rewritten unchanged.
  fs::remove(Path("demo/app/b.txt"));
  Put(Path("demo/app/a.txt"), "2");
  Start();
  const auto after = client_->Get(a).configfile();
  // Content rewritten unchanged while down keeps its version, md5 and release time: all three come
  // from the kept state, not from the new file.
  EXPECT_EQ(after.version().value(), 2u);
  EXPECT_EQ(after.md5().value(), before.md5().value());
  EXPECT_EQ(after.release_time().value(), before.release_time().value());
  EXPECT_EQ(client_->Get(b).code().value(), kNotFound);
  // Watching b at 1 answers at once with version 2, so a deletion made while down is found on
  // start.
  EXPECT_EQ(client_->Watch({{b, 1}}).configfile().version().value(), 2u) << "the deletion while down is a change";
  EXPECT_NE(client_->List("demo", "app").revision().value(), revision);

  Put(Path("demo/app/a.txt"), "3");
  ASSERT_TRUE(WaitForVersion(a, 3));
  EXPECT_TRUE(fs::exists(Path(".corvane-devcentre/state.json")));
}

// Without a first version the clock gives it: a centre that lost its state
// file still hands out versions above every one it handed out before.
TEST_F(DevCentreTest, VersionsAreNotReusedAfterTheStateFileIsLost) {
  Put(Path("demo/app/a.txt"), "1");
  // A first version of 0 makes the centre take versions from the clock, in milliseconds, as the
  // check below expects.
  const auto clock_versions = [](DevCentreOptions& options) { options.first_version = 0; };
  Start(clock_versions);
  const FileKey a{"demo", "app", "a.txt"};
  const std::uint64_t first = VersionOf(a);
  EXPECT_GT(first, 1'000'000'000'000u) << "milliseconds since 1970";
  Put(Path("demo/app/a.txt"), "2");
  ASSERT_TRUE(WaitForVersion(a, first + 1));
  centre_.reset();

  // Removing the state directory loses every kept version. The clock has moved on by then, so the
  // new first version is still above first + 1.
  fs::remove_all(Path(".corvane-devcentre"));
  Start(clock_versions);
  EXPECT_GT(VersionOf(a), first + 1);
}

TEST_F(DevCentreTest, HundredsOfWaitingWatchesWakeOnOneChange) {
  Put(Path("demo/app/a.txt"), "1");
  Start();
  constexpr int kWatches = 300;
  // Holds the state of one async call. Its address is the completion-queue tag, so each Call lives
  // in a unique_ptr and stays put while the vector grows.
  struct Call {
    grpc::ClientContext context;
    v1::ConfigClientResponse response;
    grpc::Status status;
    std::unique_ptr<grpc::ClientAsyncResponseReader<v1::ConfigClientResponse>> reader;
  };
  grpc::CompletionQueue queue;
  std::vector<std::unique_ptr<Call>> calls;
  v1::ClientWatchConfigFileRequest request;
  *request.add_watch_files() = ConfigClient::Info({"demo", "app", "a.txt"});
  request.mutable_watch_files(0)->mutable_version()->set_value(1);
  for (int i = 0; i < kWatches; ++i) {
    auto call = std::make_unique<Call>();
    client_->Prepare(call->context);
    call->reader = client_->stub().AsyncWatchConfigFiles(&call->context, request, &queue);
    // Finish registers where the response and status go, tagged with the call's own address so
    // each completion can be matched to its call.
    call->reader->Finish(&call->response, &call->status, call.get());
    calls.push_back(std::move(call));
  }
  // One write must answer all 300 held watches with version 2.
  Put(Path("demo/app/a.txt"), "2");

  int answered = 0;
  const auto deadline = std::chrono::system_clock::now() + 20s;
  while (answered < kWatches) {
    void* tag = nullptr;
    bool ok = false;
    // Stops at the 20 s deadline rather than waiting forever. The count check after the loop then
    // reports how many went unanswered.
    if (queue.AsyncNext(&tag, &ok, deadline) != grpc::CompletionQueue::GOT_EVENT) break;
    auto* call = static_cast<Call*>(tag);
    EXPECT_TRUE(ok && call->status.ok()) << call->status.error_message();
    EXPECT_EQ(call->response.code().value(), kSuccess);
    EXPECT_EQ(call->response.configfile().version().value(), 2u);
    ++answered;
  }
  EXPECT_EQ(answered, kWatches);
  // gRPC requires a completion queue to be shut down and drained until Next returns false before
  // it is destroyed.
  queue.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (queue.Next(&tag, &ok)) {
  }
}

TEST_F(DevCentreTest, StartFailsClearlyOnAPortInUseOrAMissingRoot) {
  Start();
  DevCentreOptions options;
  options.root = root_.path();
  // Only the config port is taken from the running centre; the other ports stay free, so the
  // refusal can only come from that one.
  options.discovery_port = options.event_port = 0;
  options.config_port = centre_->config_port();
  options.log_sink = [](std::string_view) {};
  auto second = DevCentre::Start(options);
  ASSERT_FALSE(second.ok()) << "two centres must not share a port";
  EXPECT_NE(second.error().message().find("cannot listen on 127.0.0.1:" + std::to_string(centre_->config_port())),
            std::string::npos)
      << second.error().message();
  // a.txt was never written in this test, so NotFound is a real answer from the first centre.
  EXPECT_EQ(client_->Get({"demo", "app", "a.txt"}).code().value(), kNotFound) << "the first centre still answers";

  options.root = root_ / "missing";
  options.config_port = 0;
  auto rootless = DevCentre::Start(options);
  ASSERT_FALSE(rootless.ok());
  EXPECT_NE(rootless.error().message().find("is not a directory"), std::string::npos);
}

TEST(DevCentreProcessTest, RunsOnFreePortsAndExitsZeroOnSignals) {
  testing::TempDir root;
  testing::TempDir out;
  // content-marker is later checked to be absent from the logs.
  Put(root / "demo/app/a.txt", "content-marker");

  // Both runs share one root: the first run publishes a.txt, and the second finds the release in
  // the state the first left behind.
  for (const int sig : {SIGTERM, SIGINT}) {
    testing::TempDir run_out;  // fresh output files: the previous run's listening line must not be read
    testing::ChildProcess centre(
        {CORVANE_DEVCENTRE_BINARY, "--root", root.path(), "--config-port", "0", "--discovery-port", "0", "--event-port",
         "0", "--token", "proc-token", "--hold", "20", "--first-version", "1"},
        root.path(), run_out.path());
    // The actual addresses are read from the listening line, the only place the chosen ports
    // appear.
    const std::regex listening(R"(corvane-devcentre listening config=(\S+) discovery=(\S+) events=(\S+)\n)");
    std::smatch match;
    std::string line;
    ASSERT_TRUE(testing::WaitFor([&] {
      line = centre.Stdout();
      return std::regex_search(line, match, listening);
    })) << centre.Stderr();
    ConfigClient client(match[1].str(), "proc-token");
    ASSERT_EQ(client.Get({"demo", "app", "a.txt"}).configfile().content().value(), "content-marker");

    // A watch still waiting at shutdown is answered, not dropped, and does not hold the exit up.
    auto pending = std::async(std::launch::async, [&] { return client.Watch({{{"demo", "app", "a.txt"}, 1}}); });
    ASSERT_EQ(pending.wait_for(100ms), std::future_status::timeout);
    centre.Signal(sig);
    EXPECT_EQ(centre.Wait(10s), 0);
    // The watch held at shutdown ends with kNoChange rather than a broken call.
    EXPECT_EQ(pending.get().code().value(), kNoChange);
    const std::string logs = centre.Stderr();
    // The first run publishes; the second finds the release in its state and serves it on.
    EXPECT_NE(
        logs.find(sig == SIGTERM ? "publish \"demo/app/a.txt\" version=1" : "serving \"demo/app/a.txt\" version=1"),
        std::string::npos)
        << logs;
    EXPECT_EQ(logs.find("proc-token"), std::string::npos);
    EXPECT_EQ(logs.find("content-marker"), std::string::npos);
  }

  // Each of these exits with 2: no --root, a port above 65535, a hold of 0, and an unknown flag.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--config-port", "0"},
                                                                {"--root", root.path(), "--config-port", "70000"},
                                                                {"--root", root.path(), "--hold", "0"},
                                                                {"--root", root.path(), "--bogus"}}) {
    std::vector<std::string> argv{CORVANE_DEVCENTRE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::ChildProcess refused(argv, root.path(), out.path());
    EXPECT_EQ(refused.Wait(10s), 2) << args.back();
  }
}

}  // namespace
}  // namespace corvane::devcentre
