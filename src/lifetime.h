// How the program starts and how it ends when it is made to: whatever ends
// it and can be caught, no tool and no Tk shell it started is left running.
// SIGKILL cannot be caught: a program killed by it can leave a running tool
// behind.
#pragma once

namespace lifetime {

// The first call of main.
//
// Each of descriptors 0, 1 and 2 that is closed is opened on /dev/null (0
// for reading, 1 and 2 for writing) before anything else, so that no pipe or
// file of the program takes those numbers. When /dev/null cannot be opened,
// prints "quorvfetch: cannot open /dev/null: <reason>" and exits with status 1.
//
// Every signal whose default ends the process and that can be caught
// (SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGALRM, the real-time ones,
// and the program's own crashes SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT
// among them) ends every child (proc::end_children) and then the program, by
// that same signal, so that a core dump is still a core dump. A signal the
// program was started with ignored (nohup, a job started in the background
// by a shell) stays ignored, in the program and in every child it starts,
// except SIGTERM and the five crash signals, which are caught all the same,
// and SIGCHLD, which goes back to its default in both: ignored, the kernel
// would reap children itself and no exit status would ever be seen. SIGPIPE
// is ignored: a tool or the Tk shell that goes away shows as a failed write.
// An exception nobody catches ends every child too before the program aborts
// as usual.
void start_up();

}  // namespace lifetime
