#pragma once
// The test-case task: runs one test case inside the appserver through its
// test-case function, on the connection it is given.
#include <string>

#include "connection.h"

namespace korvo::lib_base {

// Connection type announced by a test-case connection.
inline constexpr int kTestCaseConnectionType = 5;

// Logs in and runs the test case `name`; the function's result text, empty
// when the login or the call failed. Sends no close notice.
std::string executeTestCase(Connection& connection, const std::string& name);

}  // namespace korvo::lib_base
