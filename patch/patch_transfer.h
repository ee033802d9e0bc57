#pragma once
// The requests that move a patch between the server and the client, made on
// the connection a patch task holds.
#include <string>

#include "connection.h"

namespace korvo::lib_base {

// The server's temporary folder for the environment.
std::string getTemporaryServerDir(Connection& connection, const std::string& environment);
// Has the server copy the local file `source` to the server path `target`;
// the server may read that file for the length of the request.
bool fileCopy(Connection& connection, const std::string& environment, const std::string& source,
              const std::string& target, bool flag);
// Has the server send the patch in `serverDir` into the local folder
// `localPath` (named in lower case); the server may create files directly
// inside that folder until its reply.
bool sendPatchToClientTemp(Connection& connection, const std::string& environment, int patchType,
                           const std::string& serverDir, const std::string& localPath);

}  // namespace korvo::lib_base
