#pragma once
// The tasks of plexac, as one table: the options that select a task and how
// it runs. Adding a task is one row of the table in tasks.cpp (and its option
// in options.cpp).
#include <boost/program_options/variables_map.hpp>

#include "environment_info.h"
#include "options.h"

namespace korvo::lib_base {
struct ConnectionSettings;
}

namespace korvo::basic {
class State;
}

namespace korvo {

using korvo::lib_base::ConnectionSettings;

// What every task is given. Each task builds its own connection object from
// its own copy of the environment record, hands it the run's state store and
// the process's connection settings (wait limit, the server's file access),
// runs, and returns its result. Reports are printed on standard output.
struct TaskInputs {
  const korvo::compile::EnvironmentInfo& env;
  korvo::basic::State& state;
  const ConnectionSettings& settings;
  const CommandLineValues& values;
};

// Runs the first task of the table whose options are all present, and no
// other; 0 when no task is selected.
int runSelectedTask(const TaskInputs& inputs, const boost::program_options::variables_map& vm);

}  // namespace korvo
