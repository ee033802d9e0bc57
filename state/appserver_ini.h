#pragma once
// The few settings of the appserver's INI file that the client needs: the RPO
// of an environment (version, language, database, name prefix) and the server
// type. Read once from a parsed, case-insensitive INI tree.
#include <boost/property_tree/ptree.hpp>
#include <string>

namespace korvo::basic {

class AppServerIni {
 public:
  // Never throws: a missing section or key leaves its text in getError().
  AppServerIni(std::string environment, boost::property_tree::iptree* tree);

  std::string getRpoVersion() const { return rpoVersion; }
  std::string getLanguage() const { return rpoLanguage; }
  std::string getRpoDb() const { return rpoDb; }
  std::string getServerType() const { return serverType; }
  std::string getError() const { return errorText; }

  bool isOK() const;
  // Name of the patch file the server generates for this RPO.
  std::string getBaseName() const;

 private:
  void read(const std::string& environment, const boost::property_tree::iptree& tree);

  std::string rpoVersion;
  std::string rpoLanguage;
  std::string rpoDb;
  std::string errorText;
  std::string serverType;
  std::string rpoPrefix;
};

}  // namespace korvo::basic
