// ChannelSecurity: how a channel to the configuration or discovery service is
// protected. With no setting at all the channel is plaintext; any setting
// turns TLS on, verified against the given CA bundle (the system's trust store
// when none is named), optionally with a client certificate for mutual TLS.
//
//   ChannelSecurity security{.CaFile = "/etc/corvane/ca.pem", .ServerName = "centre.internal"};
//   auto credentials = ChannelCredentialsFor(security);
//   if (!credentials.ok()) return ...;               // unreadable file, half a key pair
//   grpc::ChannelArguments args;
//   ApplyServerName(security, args);
//   auto channel = grpc::CreateCustomChannel(address, *credentials, args);
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "corvane/base/result.h"

namespace corvane::plugincommon {

struct ChannelSecurity {
  std::string CaFile;      // PEM bundle of the CAs that may sign the server's certificate
  std::string CertFile;    // PEM client certificate (chain), with KeyFile
  std::string KeyFile;     // PEM private key of CertFile
  std::string ServerName;  // name the server's certificate must carry; default: the address's host

  [[nodiscard]] bool UsesTls() const {
    return !CaFile.empty() || !CertFile.empty() || !KeyFile.empty() || !ServerName.empty();
  }
  // A certificate without its key (or the reverse) is a mistake, not plaintext.
  [[nodiscard]] Status Verify() const;

  auto operator<=>(const ChannelSecurity&) const = default;
  bool operator==(const ChannelSecurity&) const = default;
};

// Plaintext credentials without TLS settings; otherwise TLS credentials with
// the named files read now, so a missing file fails here with its name.
Result<std::shared_ptr<grpc::ChannelCredentials>> ChannelCredentialsFor(const ChannelSecurity& security);

// Makes the channel verify ServerName instead of the host it dials.
void ApplyServerName(const ChannelSecurity& security, grpc::ChannelArguments& args);

}  // namespace corvane::plugincommon
