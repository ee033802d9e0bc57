#pragma once
// The compile backend of the shipped program: plexac's compile session.
#include <string>

#include "compile_backend.h"
#include "environment_info.h"
#include "lsp_settings.h"

namespace korvo::lsp {

// The environment record of a compile session for these settings: the
// command-line compile's defaults, every file recompiled, the password sealed.
korvo::compile::EnvironmentInfo environmentFor(const ProjectSettings& settings);

// What the program's main reads once and hands to every session it makes.
struct SessionContext {
  int waitLimitMs = -1;  // PLEXAC_TIMEOUT in milliseconds; -1 no limit
  std::string workRoot;  // where the sessions' working folders go
  // Where the build record's cache folder is found (PLEXAC_CACHE_DIR,
  // XDG_CACHE_HOME, HOME), as plexac finds it.
  EnvironmentLookup environment;
};

// The factory of real compile sessions.
CompileBackendFactory sessionBackendFactory(SessionContext context);

}  // namespace korvo::lsp
