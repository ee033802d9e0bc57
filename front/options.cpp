#include "options.h"

#include "environment_record.h"

namespace korvo {

namespace po = boost::program_options;

po::options_description makeOptions(CommandLineValues& v) {
  po::options_description common("Commum Parameters");
  common.add_options()("version,v", "Version")("help,h", "Help screen")(
      "port", po::value<std::string>(&v.port)->required(), "Port server")(
      "server", po::value<std::string>(&v.server)->required(), "Ip server")(
      "build", po::value<std::string>(&v.build)->default_value(korvo::shared::kDefaultBuild),
      "Build version of appserver.")(
      "user", po::value<std::string>(&v.user)->default_value(korvo::shared::kDefaultUser), "User")(
      "password", po::value<std::string>(&v.password), "Password")(
      "passwordEmpty", po::bool_switch(&v.passwordEmpty), "Description")(
      "enviroment", po::value<std::string>(&v.enviroment)->required(), "Enviroment Name")(
      "include", po::value<std::string>(&v.include), "includes paths")(
      "destPath", po::value<std::string>(&v.destPath), "Path to output Patch")("defrag", "Defrag")(
      "testcase", po::value<std::string>(&v.testcase), "Run test case");

  po::options_description folder("Compile Folder Parameters");
  folder.add_options()(
      "compileFolder", po::value<std::string>(&v.compileFolder),
      "Folder where the source code is. All files will be compiled respecting the folder "
      "compilation regex parameter. Recursively.")(
      "folderRegex",
      po::value<std::string>(&v.folderRegex)->default_value(korvo::compile::kDefaultFolderRegex),
      "Regex will validate whether the file should be compiled or not.");

  po::options_description files("Compile Text File Parameters");
  files.add_options()(
      "compileFiles", po::value<std::string>(&v.compileFiles),
      "Full path to a text file. This file must contain the full path of the source code to "
      "be compiled for each line.");

  po::options_description incremental("Incremental Compile (--compileFolder, --compileFiles)");
  incremental.add_options()(
      "incremental", po::bool_switch(&v.incremental),
      "Send only the files that changed since their last compile into this server, port and "
      "environment, as the build record in PLEXAC_CACHE_DIR says and the server confirms. Also "
      "PLEXAC_INCREMENTAL=1 or \"incremental = true\" in .plexac.")(
      "explain", po::bool_switch(&v.explain),
      "Say on standard error why each file sent is compiled.");

  po::options_description master("Build Patch With Master RPO (Only servers paths)");
  master.add_options()("masterDir", po::value<std::string>(&v.masterDir), "Path to RPO Master");

  po::options_description byFile("Build Patch by file");
  byFile.add_options()("originBuildPatch", po::value<std::string>(&v.originBuildPatch),
                       "Path File with name and extension");

  po::options_description apply("Apply Patch ");
  apply.add_options()("apply", po::value<std::string>(&v.apply), "Path file patch to apply");

  po::options_description trust("Trusted Servers");
  trust.add_options()(
      "trust-server", po::value<std::string>(&v.trustServer),
      "Add HOST:PORT to the trusted servers, those that may get the password when a project's "
      ".plexac names them, then end.");

  po::options_description all;
  all.add(common)
      .add(folder)
      .add(files)
      .add(incremental)
      .add(master)
      .add(byFile)
      .add(apply)
      .add(trust);
  return all;
}

}  // namespace korvo
