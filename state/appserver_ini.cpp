#include "appserver_ini.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <exception>

#include "log.h"

namespace korvo::basic {

namespace {

using boost::property_tree::iptree;

// Section and key names are taken literally: an environment name may contain
// the dot that would otherwise split a tree path.
iptree::path_type literal(const std::string& name) { return iptree::path_type(name, '\0'); }

const char kIniErrorPrefix[] = "Ocorreu um erro a fazer a leitura do ini do appserver:";

}  // namespace

AppServerIni::AppServerIni(std::string environment, iptree* tree) {
  try {
    if (tree == nullptr) throw std::invalid_argument("no INI tree");
    read(environment, *tree);
  } catch (const std::exception& e) {
    errorText = std::string(kIniErrorPrefix) + e.what();
    korvo::logError(errorText);
  }
}

void AppServerIni::read(const std::string& environment, const iptree& tree) {
  const iptree& section = tree.get_child(literal(environment));
  rpoDb = section.get<std::string>(literal("RpoDB"));
  rpoLanguage = section.get<std::string>(literal("RpoLanguage"));
  rpoVersion = section.get<std::string>(literal("RpoVersion"));

  if (auto prefix = section.get_optional<std::string>(literal("rpoPrefix"))) rpoPrefix = *prefix;

  if (auto type = section.get_optional<std::string>(literal("servertype"))) {
    serverType = *type;
    korvo::logInfo("Setting servertype in env");
    boost::algorithm::to_upper(serverType);
  } else {
    const iptree& general = tree.get_child(literal("general"));
    if (auto generalType = general.get_optional<std::string>(literal("servertype"))) {
      serverType = boost::algorithm::to_upper_copy(*generalType);
      korvo::logInfo("Setting servertype in general");
    } else {
      serverType = "PLEXA";
    }
  }

  boost::algorithm::to_upper(rpoDb);
  boost::algorithm::to_upper(rpoLanguage);
  boost::algorithm::to_upper(rpoVersion);
}

bool AppServerIni::isOK() const {
  if (!errorText.empty()) return false;
  if (!rpoPrefix.empty()) return true;
  return !rpoVersion.empty() && !rpoLanguage.empty() && (serverType == "4GL" || !rpoDb.empty());
}

std::string AppServerIni::getBaseName() const {
  std::string name;
  if (!rpoPrefix.empty()) {
    name = rpoPrefix;
  } else if (rpoDb == "TOP" || rpoDb == "SQL") {
    name = "ttt";
  } else if (rpoDb == "CTREE") {
    name = "ttc";
  } else {
    name = "ttd";
  }
  if (rpoLanguage == "PORTUGUESE") {
    name += "p";
  } else if (rpoLanguage == "ENGLISH") {
    name += "e";
  } else {
    name += "s";
  }
  return name + rpoVersion + ".ptm";
}

}  // namespace korvo::basic
