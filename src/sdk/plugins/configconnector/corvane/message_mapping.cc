/*
 * Converts between the connector's file and group records and the configuration service's protobuf
 * messages, in both directions, keeping no state between calls. On the way out,
 * FillClientConfigFileInfo does the copying and ToClientConfigFileInfo only wraps it, so a watch
 * request can fill entries already placed in its repeated field. FillWatchEntry builds such an
 * entry from bare names and a version. On the way in, the list response is converted file by file,
 * each release time going through ParseReleaseTime, and the whole conversion stops at the first
 * time that does not parse.
 */
#include "sdk/plugins/configconnector/corvane/message_mapping.h"

#include <fmt/format.h>

#include <cctype>

namespace corvane::configconnector {

v1::ClientConfigFileInfo ToClientConfigFileInfo(const ConfigFileRecord& file) {
  v1::ClientConfigFileInfo info;
  FillClientConfigFileInfo(file, info);
  return info;
}

void FillClientConfigFileInfo(const ConfigFileRecord& file, v1::ClientConfigFileInfo& info) {
  info.mutable_namespace_()->set_value(file.Namespace);
  info.mutable_group()->set_value(file.FileGroup);
  info.mutable_file_name()->set_value(file.FileName);
  info.mutable_version()->set_value(file.Version);
  info.mutable_public_key()->set_value(file.PublicKey);
  // Each label becomes one tag, in the order GetLabels yields them.
  for (const auto& [key, value] : file.GetLabels()) {
    v1::ConfigFileTag* tag = info.add_tags();
    tag->mutable_key()->set_value(key);
    tag->mutable_value()->set_value(value);
  }
  // The mode is cast by number, so the record's mode values must match the protobuf enum's values.
  info.set_client_type(static_cast<v1::ConfigClientType>(file.Mode));
}

void FillWatchEntry(const DefaultConfigFileMetadata& file, std::uint64_t version, v1::ClientConfigFileInfo& info) {
  info.mutable_namespace_()->set_value(file.Namespace);
  info.mutable_group()->set_value(file.FileGroup);
  info.mutable_file_name()->set_value(file.FileName);
  info.mutable_version()->set_value(version);
  // The wrapper is still created, holding an empty string, so the field is present in the message.
  info.mutable_public_key()->set_value(std::string());
  // Watch entries always report SDKMode, whatever mode the file was opened in.
  info.set_client_type(static_cast<v1::ConfigClientType>(SDKMode));
}

std::shared_ptr<ConfigFileRecord> FromClientConfigFileInfo(const v1::ClientConfigFileInfo* info) {
  auto file = std::make_shared<ConfigFileRecord>();
  // A null message still yields a record, never a null pointer, so callers can dereference the
  // result.
  if (info == nullptr) return file;
  file->Namespace = info->namespace_().value();
  file->FileGroup = info->group().value();
  file->FileName = info->file_name().value();
  file->SourceContent = info->content().value();
  file->Version = info->version().value();
  file->VersionName = info->name().value();
  file->Md5 = info->md5().value();
  file->Encrypted = info->encrypted().value();
  // Tags are appended in the server's order; repeated keys are kept as sent.
  for (const auto& tag : info->tags()) file->Tags.push_back(ConfigFileTag{tag.key().value(), tag.value().value()});
  // These persistent fields are plain values rather than wrappers; an unset persistent message
  // gives empty defaults.
  file->Persistent =
      Persistent{info->persistent().encoding(), info->persistent().path(), info->persistent().post_cmd()};
  return file;
}

v1::ConfigFileGroupRequest ToConfigFileGroupRequest(const ConfigGroup& group) {
  v1::ConfigFileGroupRequest request;
  request.mutable_revision()->set_value(group.Revision);
  request.mutable_config_file_group()->mutable_name()->set_value(group.Group);
  request.mutable_config_file_group()->mutable_namespace_()->set_value(group.Namespace);
  request.set_client_type(static_cast<v1::ConfigClientType>(group.Mode));
  return request;
}

Result<ConfigGroupResponse> FromConfigClientListResponse(const v1::ConfigClientListResponse& response) {
  ConfigGroupResponse group;
  group.Code = response.code().value();
  // Namespace and group are plain strings in this response, while code and revision are wrappers.
  group.Namespace = response.namespace_();
  group.Group = response.group();
  group.Revision = response.revision().value();
  for (const auto& info : response.config_file_infos()) {
    // A failure here drops the files already converted; no partial group is returned.
    auto release_time = ParseReleaseTime(info.release_time().value());
    if (!release_time.ok()) return Fail(release_time.error());
    auto file = std::make_shared<SimpleConfigFile>();
    file->Namespace = info.namespace_().value();
    file->FileGroup = info.group().value();
    file->FileName = info.file_name().value();
    file->Version = info.version().value();
    file->Md5 = info.md5().value();
    file->ReleaseTime = *release_time;
    group.ReleaseFiles.push_back(std::move(file));
  }
  return group;
}

// Checks the shape first, then reads the fixed-position numbers, then range-checks them. For
// example, month 13 or day 30 of month 2 passes the shape check but fails date.ok().
Result<std::chrono::system_clock::time_point> ParseReleaseTime(std::string_view text) {
  auto failure = [&] {
    return Fail(fmt::format("cannot parse release time \"{}\" as year-month-day hours:minutes:seconds", text));
  };
  // Positions of the separators in "YYYY-MM-DD hh:mm:ss"; every other position is a digit.
  constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
  if (text.size() != kShape.size()) return failure();
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    // A 'd' position needs a digit, and every other position must hold exactly the separator
    // shown, so signs, extra spaces or a 'T' are rejected.
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return failure();
  }
  auto number = [&](std::size_t pos, std::size_t len) {
    int value = 0;
    // Only digits reach this point, so a four-digit field is at most 9999 and cannot overflow.
    for (std::size_t i = pos; i < pos + len; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  using namespace std::chrono;
  const year_month_day date{year{number(0, 4)}, month{static_cast<unsigned>(number(5, 2))},
                            day{static_cast<unsigned>(number(8, 2))}};
  const int hh = number(11, 2);
  const int mm = number(14, 2);
  const int ss = number(17, 2);
  // Hour 24 and second 60 are rejected, so a leap second does not parse.
  if (!date.ok() || hh > 23 || mm > 59 || ss > 59) return failure();
  // The clock counts nanoseconds: years before 1678 or after 2261 do not fit.
  const sys_seconds at = sys_days{date} + hours{hh} + minutes{mm} + seconds{ss};
  // The clock's limits are cast down to seconds so that the comparison happens before the final
  // cast to the finer duration.
  if (at < time_point_cast<seconds>(system_clock::time_point::min()) ||
      at > time_point_cast<seconds>(system_clock::time_point::max())) {
    return failure();
  }
  // sys_days adds no offset, so the fields are taken as UTC.
  return time_point_cast<system_clock::duration>(at);
}

}  // namespace corvane::configconnector
