#pragma once

namespace tarvex {

// Process entry: prepares the standard streams and signals, runs recorder_main.
int process_main(int argc, char** argv);

// Brings every long-lived piece up in order and runs the server until stdin
// ends; returns the exit status (non-zero only when the channel key is unusable).
int recorder_main();

}  // namespace tarvex
