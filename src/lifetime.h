// How the program starts and how it ends when it is made to: whatever ends
// it, no tool and no Tk shell it started is left running.
#pragma once

namespace lifetime {

// The first call of main.
//
// Each of descriptors 0, 1 and 2 that is closed is opened on /dev/null (0
// for reading, 1 and 2 for writing) before anything else, so that no pipe or
// file of the program takes those numbers. When /dev/null cannot be opened,
// prints "quorvfetch: cannot open /dev/null: <reason>" and exits with status 1.
//
// SIGPIPE ignored: a tool or the Tk shell that goes
// away shows as a failed write. SIGCHLD at its default, whatever the parent
// handed on: ignored, the kernel would reap every tool itself and no exit
// status would ever be seen. SIGTERM, SIGHUP and SIGINT end every child
// (proc::end_children) and then the program, by that same signal; SIGHUP and
// SIGINT stay ignored when the program was started with them ignored (nohup,
// a job started in the background by a shell). An exception nobody catches
// ends every child too before the program aborts as usual.
void start_up();

}  // namespace lifetime
