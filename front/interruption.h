#pragma once
// Ctrl-C and termination: SIGINT, SIGTERM and SIGHUP end the run at once. The
// run's working folder and unfinished downloads are removed, one line says the
// run was interrupted, and the process exits with 128 + the signal number. The
// state file is left as it is (it is only ever replaced whole).

namespace korvo::progress {
class ProgressLine;
}

namespace korvo {

// Blocks the three signals in the calling thread (and so in every thread it
// starts afterwards) and starts the thread that waits for them. Call first
// thing in main, before any other thread exists.
void handleInterruptions();

// The status line of the run, if it shows one: an interruption removes it
// before its own line is printed, so that the line never follows the status
// text. The object must live until the process ends.
void clearOnInterruption(korvo::progress::ProgressLine* statusLine);

// The line printed for an interrupted run.
const char* interruptionText(int signalNumber);

}  // namespace korvo
