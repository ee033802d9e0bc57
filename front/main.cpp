#include <cstdio>
#include <exception>
#include <iostream>

#include "interal_main.h"
#include "interruption.h"
#include "log.h"
#include "private_output.h"

int main(int argc, char* argv[]) {
  // Before any other thread exists, so that every thread leaves the signals
  // to the one that ends an interrupted run.
  korvo::handleInterruptions();

  // Everything the program says goes to standard output, unbuffered, through
  // a channel of its own: descriptor 1 itself is left to the preprocessor
  // library, which prints there, and goes to /dev/null.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  korvo::PrivateOutput output;
  std::cout << std::unitbuf;

  std::cout << "Welcome to Trovel PlexaDazuRezerezrC(Beta)..." << std::endl;
  std::cout << "Validating the parameters..." << std::endl;

  try {
    korvo::initLogging();
  } catch (const std::exception& e) {
    std::cout << "Cannot start the log in the temporary directory: " << e.what() << std::endl;
    return 1;
  }
  korvo::logInfo("Start DazuRezerez");

  int result = 1;
  try {
    result = korvo::interal_main(argc, argv);
  } catch (...) {
    // interal_main reports its own failures; this only keeps the process
    // from ending without its closing lines.
    std::cout << "Unexpected failure." << std::endl;
    korvo::logError("Unexpected failure.");
    result = 1;
  }

  std::cout << std::endl << "End" << std::endl;
  korvo::logInfo("End DazuRezerez");
  // The exit status is the low byte of the result, so -1 becomes 255.
  return result;
}
