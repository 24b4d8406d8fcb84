/*
 * Turns a ChannelSecurity into gRPC channel credentials: plaintext when no TLS field is set,
 * otherwise SSL credentials built from PEM text read now from the named files. ReadPem reads each
 * file, and any unreadable or non-PEM file fails with its path.
 */
#include "sdk/plugins/common/channel_security.h"

#include <fmt/format.h>

#include "common/file_io.h"

namespace corvane::plugincommon {
namespace {

Result<std::string> ReadPem(const std::string& path, const char* what) {
  // An empty path is not an error: the matching field is left empty.
  if (path.empty()) return std::string();
  auto text = ReadWholeFile(path);
  if (!text.ok()) return Fail(fmt::format("TLS {} {}: {}", what, path, text.error().message()));
  // Only a BEGIN marker is checked, so, for example, a DER file fails here with its path instead
  // of inside gRPC.
  if (text->find("-----BEGIN ") == std::string::npos) {
    return Fail(fmt::format("TLS {} {}: no PEM block in the file", what, path));
  }
  return text;
}

}  // namespace

Status ChannelSecurity::Verify() const {
  // Both empty or both set passes; a CertFile with an empty KeyFile fails.
  if (CertFile.empty() != KeyFile.empty()) {
    return Fail("TLS client certificate and key must be given together (tlsCertFile, tlsKeyFile)");
  }
  return Ok();
}

Result<std::shared_ptr<grpc::ChannelCredentials>> ChannelCredentialsFor(const ChannelSecurity& security) {
  // Setting only ServerName already takes the TLS path.
  if (!security.UsesTls()) return grpc::InsecureChannelCredentials();
  if (auto st = security.Verify(); !st.ok()) return Fail(st.error());
  grpc::SslCredentialsOptions options;
  // The files are read in the order CA, certificate, key, and the first failure returns.
  auto ca = ReadPem(security.CaFile, "CA bundle");
  if (!ca.ok()) return Fail(ca.error());
  auto cert = ReadPem(security.CertFile, "client certificate");
  if (!cert.ok()) return Fail(cert.error());
  auto key = ReadPem(security.KeyFile, "client key");
  if (!key.ok()) return Fail(key.error());
  options.pem_root_certs = std::move(*ca);
  options.pem_cert_chain = std::move(*cert);
  options.pem_private_key = std::move(*key);
  auto credentials = grpc::SslCredentials(options);
  if (!credentials) return Fail("TLS: the credentials could not be built from the given files");
  return credentials;
}

void ApplyServerName(const ChannelSecurity& security, grpc::ChannelArguments& args) {
  // When ServerName is empty, the channel verifies the host it dials.
  if (!security.ServerName.empty()) args.SetSslTargetNameOverride(security.ServerName);
}

}  // namespace corvane::plugincommon
