// The clean stop of the back-end. On SIGTERM, SIGINT or SIGHUP (a front-end quitting, a terminal
// closing) the process takes no more queued work, kills the running tools, lets each run put its
// input back and delete its temporaries, and exits with status 0 within 2 seconds. A second such
// signal ends the process at once; the journal of runs covers whatever is left, at the next start.
#pragma once

namespace quorv::core {

// Blocks the three signals in the calling thread, and so in every thread started after it. Call
// first in main, before any thread exists.
void BlockStopSignals();

// Starts the thread that waits for the signals and stops the process.
void WatchStopSignals();

}  // namespace quorv::core
