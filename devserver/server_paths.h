#pragma once
// Maps the server paths clients send (joined with backslashes, possibly with
// a drive letter) to files below the development server's data root, and
// turns client paths ("L:..." / "l:...") into the form the client's file
// service opens.
#include <optional>
#include <string>

namespace korvo::devserver {

// The absolute path below dataRoot that a client's server path names, or
// nullopt when it would leave the data root ("..", a link pointing out of it,
// control characters). "\tmp\ENV", "tmp/ENV" and "C:\tmp\ENV" all name
// <dataRoot>/tmp/ENV; an empty path names the data root itself.
std::optional<std::string> mapServerPath(const std::string& dataRoot,
                                         const std::string& serverPath);

// As mapServerPath, but the result must also lie inside dataRoot/subFolder
// (the folder clients may write into).
std::optional<std::string> mapServerPathUnder(const std::string& dataRoot,
                                              const std::string& subFolder,
                                              const std::string& serverPath);

// "L:/x/y" or "l:/x/y" -> "l:/x/y" (the client's file service strips only a
// lower-case "l:"); nullopt for a path without the prefix.
std::optional<std::string> clientFilePath(const std::string& path);

// Joins a client directory and a file name with "/" unless the directory
// already ends in a separator.
std::string joinClientPath(const std::string& dir, const std::string& name);

}  // namespace korvo::devserver
