#include "compile_progress.h"

namespace korvo::lib_base {

korvo::progress::Summary compileSummary(const CompileResult& outcome,
                                        const korvo::basic::ErrorCollector& report,
                                        double seconds) {
  korvo::progress::Summary s;
  s.compiled = outcome.compiledSources;
  s.skipped = outcome.skippedSources;
  s.upToDate = outcome.upToDateSources;
  for (const std::string& key : report.keys())
    for (const auto& message : report.get(key))
      (message.type == korvo::basic::kWarning ? s.warnings : s.errors)++;
  s.seconds = seconds;
  return s;
}

}  // namespace korvo::lib_base
