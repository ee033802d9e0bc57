#pragma once
// The body of the program: options, the environment record and the task.
namespace korvo {

// Parses the command line, fills the environment record, seals the password
// and runs the first task whose options are present. Returns the task's
// result, 0 for help and version, 2 for option errors (a bad or missing
// setting, an unusable project file, PLEXAC_TIMEOUT or PLEXAC_SERVER_FILES),
// 1 when a task fails with an exception.
int interal_main(int argc, char* argv[]);

}  // namespace korvo
