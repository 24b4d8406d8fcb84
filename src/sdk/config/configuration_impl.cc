/*
 * Runs Init, SetDefault and the checks over the four sections of a configuration in a fixed order.
 * It also renders a configuration as one YAML map keyed global, consumer, provider and config.
 */
#include "corvane/config/configuration_impl.h"

#include <yaml-cpp/yaml.h>

#include "corvane/config/yaml_fields.h"

namespace corvane {

void ConfigurationImpl::Init() {
  global_.Init();
  consumer_.Init();
  provider_.Init();
  config_file_.Init();
}

void ConfigurationImpl::SetDefault() {
  global_.SetDefault();
  consumer_.SetDefault();
  provider_.SetDefault();
  config_file_.SetDefault();
}

Status ConfigurationImpl::Verify() {
  VerifyErrors errs;
  // Errors are collected from every section before conversion, so one call reports the problems of
  // all four.
  errs.Merge(global_.Check());
  errs.Merge(consumer_.Check());
  errs.Merge(provider_.Check());
  errs.Merge(config_file_.Check());
  return errs.ToStatus();
}

Result<std::string> RenderConfigurationYaml(const Configuration& config) {
  try {
    YAML::Node root(YAML::NodeType::Map);
    root["global"] = yaml_fields::EncodeFields(config.GetGlobal());
    root["consumer"] = yaml_fields::EncodeFields(config.GetConsumer());
    root["provider"] = yaml_fields::EncodeFields(config.GetProvider());
    root["config"] = yaml_fields::EncodeFields(config.GetConfigFile());
    YAML::Emitter out;
    out << root;
    if (!out.good()) return Fail(out.GetLastError());
    return std::string(out.c_str());
  } catch (const YAML::Exception& e) {
    return Fail(std::string(e.what()));
  }
}

}  // namespace corvane
