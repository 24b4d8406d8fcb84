/*
 * Reads and writes the centre's release state as JSON. LoadState opens the file, parses it without
 * exceptions and turns each element of the "releases" array into a StoredRelease through
 * ParseRelease, which reads the string fields through Text. One bad element fails the whole load.
 * SaveState writes the same field names in a fixed order under a format number, base64-encodes
 * each data key, and replaces the file atomically with mode 0600.
 */
#include "devcentre/state_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "common/atomic_write.h"
#include "common/file_io.h"
#include "common/json_text.h"
#include "common/sys_error.h"
#include "common/unique_fd.h"
#include "crypto/base64.h"

namespace corvane::devcentre {
namespace {

// Written as "format" in every saved file; LoadState does not check it.
constexpr int kStateFormat = 1;

Result<std::string> Text(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  // An absent string field reads as empty, so entries without it still load; only a present
  // non-string value is an error.
  if (it == object.end()) return std::string();
  if (!it->is_string()) return Fail(fmt::format("\"{}\" is not a string", key));
  return it->get<std::string>();
}

Result<StoredRelease> ParseRelease(const nlohmann::json& entry) {
  if (!entry.is_object()) return Fail("release is not an object");
  StoredRelease release;
  // Each pair ties a JSON key to the field it fills, so all seven text fields go through the same
  // check and error.
  for (auto [key, field] :
       {std::pair{"namespace", &release.key.ns}, std::pair{"group", &release.key.group},
        std::pair{"file", &release.key.file}, std::pair{"name", &release.name}, std::pair{"md5", &release.md5},
        std::pair{"releaseTime", &release.release_time}, std::pair{"settings", &release.settings_fingerprint}}) {
    auto text = Text(entry, key);
    if (!text.ok()) return Fail(text.error());
    *field = std::move(text).value();
  }
  auto data_key = Text(entry, "dataKey");
  if (!data_key.ok()) return Fail(data_key.error());
  // The key is stored as base64 text and held as raw bytes; text that does not decode fails the
  // entry with the decoder's message.
  auto raw_key = Base64Decode(*data_key);
  if (!raw_key.ok()) return Fail("\"dataKey\": " + raw_key.error().message());
  release.data_key = std::move(raw_key).value();

  const auto version = entry.find("version");
  // Unlike the text fields, "version" is required and must parse as a non-negative integer: 12
  // loads, while 12.0, -1 or "12" fail.
  if (version == entry.end() || !version->is_number_unsigned()) return Fail("\"version\" is not a whole number");
  release.version = version->get<std::uint64_t>();
  const auto deleted = entry.find("deleted");
  // A missing "deleted" leaves the release live; a present one must be a JSON boolean.
  if (deleted != entry.end()) {
    if (!deleted->is_boolean()) return Fail("\"deleted\" is not true or false");
    release.deleted = deleted->get<bool>();
  }
  // The identity is checked only after every field is read, so the error can name the full key.
  if (CheckFileKey(release.key).ok()) return release;
  return Fail("invalid file identity " + release.key.Text());
}

}  // namespace

Result<std::vector<StoredRelease>> LoadState(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    // errno, read straight after open, tells a missing file, which counts as empty state, from one
    // that exists but cannot be opened.
    if (errno == ENOENT) return std::vector<StoredRelease>{};
    return Fail(SysError("open", path, errno));
  }
  auto text = ReadAll(fd.get(), path);
  if (!text.ok()) return Fail(text.error());
  // The `false` argument makes parse return a discarded value instead of throwing on bad JSON; the
  // next line checks for it.
  const auto root = nlohmann::json::parse(*text, nullptr, false);
  if (root.is_discarded() || !root.is_object()) return Fail(path + ": not a JSON object");
  const auto releases = root.find("releases");
  // A file whose "releases" is missing or not an array is an error, not an empty state.
  if (releases == root.end() || !releases->is_array()) return Fail(path + ": no \"releases\" list");
  std::vector<StoredRelease> out;
  for (const auto& entry : *releases) {
    auto release = ParseRelease(entry);
    if (!release.ok()) return Fail(fmt::format("{}: {}", path, release.error().message()));
    out.push_back(std::move(release).value());
  }
  return out;
}

Status SaveState(const std::string& path, const std::vector<StoredRelease>& releases) {
  // ordered_json keeps keys in insertion order, so every save lists the fields the same way.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& r : releases) {
    nlohmann::ordered_json entry;
    entry["namespace"] = r.key.ns;
    entry["group"] = r.key.group;
    entry["file"] = r.key.file;
    entry["version"] = r.version;
    entry["name"] = r.name;
    entry["md5"] = r.md5;
    entry["releaseTime"] = r.release_time;
    entry["settings"] = r.settings_fingerprint;
    // The data key is written even when it is empty, so every entry has the same keys.
    entry["dataKey"] = Base64Encode(r.data_key);
    entry["deleted"] = r.deleted;
    list.push_back(std::move(entry));
  }
  nlohmann::ordered_json root;
  root["format"] = kStateFormat;
  root["releases"] = std::move(list);
  const std::string text = WriteJson(root, "  ") + "\n";

  // 0600: the data keys of encrypted files are in here.
  auto written = ReplaceFileAtomically(path, {.temp_path = path + ".tmp", .mode = 0600}, WriteText(text));
  // Only the cause of the failure is passed on to the caller.
  if (!written.ok()) return Fail(written.error().cause);
  return Ok();
}

}  // namespace corvane::devcentre
