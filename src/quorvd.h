// The installer application: its program-wide values, the window, the
// status procedures and the actions.
//
// Every procedure here talks to the Tk shell, and a button press that
// arrives while a request waits for its reply runs that button's command at
// once, nested inside the request (see tk_bridge.h). The three actions keep
// such presses out while they run: the commands of all four buttons start
// nothing while New Install, Upgrade or Verify is running. Presses during
// Browse run nested.
#pragma once

#include <optional>
#include <string>

#include "names.h"
#include "process.h"
#include "settings.h"

namespace quorv {

// Settings, fixed before the Tk shell starts and read-only afterwards.
extern settings config;

// Version state. An empty patchfile or healfile still holds the number 0 of
// the start: no name has been set yet.
extern std::optional<version_number> currentver;
extern std::optional<version_number> latestver;
extern std::optional<std::string> patchfile;
extern std::optional<std::string> healfile;

// Widget paths, set while the window is built.
extern std::string label0, entry, button0, button1, button2, button3, statusbox;

// Fixes the settings and gives the version state its start values.
void init(const settings& s);
// Starts the Tk shell config.lct and builds the main window; afterwards
// Browse and New Install are enabled, Upgrade and Verify disabled, the
// status box empty and read-only, and the entry holds "pick a dir :^)".
void start_up();
// init, start_up, then the event loop until the window is closed; returns
// the exit status, 0.
int run(const settings& s);

// Copies every line of the run's output (or error output) into the status
// box, each with "\n" added and scrolled into view, until that output ends.
// Neither closes the pipe nor changes whether the box is writable.
void displaystatus(proc::tool_run& run, proc::pipe_id which);
// 0 makes the status box read-only, 1 writable, 2 clears it; other values
// send nothing.
void statusstate(int z);
// 0 disables Browse, New Install, Upgrade and Verify, in that order; any
// other value enables them.
void buttonstate(int z);

// Closes one pipe of a run; when that close waited for the tool and the tool
// was ended by a signal, says so in the status box (a read-only box is made
// writable for that line and read-only again). Returns what proc::close_pipe
// returns.
bool close_tool_pipe(proc::tool_run& run, proc::pipe_id which);

// Also says in the box why df could not be started, if it could not.
void freespaceproc(const std::string& dir);
void findlatestversion();
void findlatestversion_get();
void versiondetectproc();
void browse_command();
void installproc();
// Returns false when it found the installation changed since the last
// detection and started nothing.
bool verifyproc();
void upgradeproc();

}  // namespace quorv
