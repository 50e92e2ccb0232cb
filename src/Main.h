#pragma once
// The start-up module's Main: the top of the program, above the window it shows.

namespace vutra {

// Reads the environment file named by the argument text into the globals and shows the window;
// shows the missing-file message instead when there is no such file.
void Main();

// The exit status of a run whose window was unloaded: what its job left undone decides it.
int jobExitStatus();

}  // namespace vutra
