#pragma once
// The command-line options of plexac: the eight option groups and the variables
// that the options with a value are bound to.
#include <boost/program_options/options_description.hpp>
#include <string>

namespace korvo {

// Values of the options that take one; filled when the parsed options are
// notified. Options without a bound variable are tested for presence.
struct CommandLineValues {
  std::string port;
  std::string server;
  std::string build;
  std::string user;
  std::string password;
  bool passwordEmpty = false;
  std::string enviroment;
  std::string include;
  std::string destPath;
  std::string testcase;
  std::string compileFolder;
  std::string folderRegex;
  std::string compileFiles;
  bool incremental = false;
  bool explain = false;
  std::string masterDir;
  std::string originBuildPatch;
  std::string apply;
  std::string trustServer;
  // Not an option: the folder of the .plexac that configured the run, if any.
  std::string projectFolder;
};

// The eight groups, in help order, added to one description without caption.
// The description keeps pointers into values, which must outlive it.
boost::program_options::options_description makeOptions(CommandLineValues& values);

}  // namespace korvo
