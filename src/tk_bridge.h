// The Tk bridge: drives a Tk shell (a wish or tclkit) that runs as a child
// process with its standard input and output on pipes.
//
// Protocol. At start the bridge sends one bootstrap script (shell_reader.tcl,
// built in) that installs a reader of its own on the shell's stdin and then
// waits in `vwait`; from then on both directions carry framed binary
// messages:
//
//   program -> shell   "<id> <len1> ... <lenN>\n" then N words of those byte
//                      lengths, UTF-8, back to back. The shell evaluates the
//                      words as one command at global level without any
//                      substitution, so every byte of a word reaches Tk as is.
//                      The words are decoded only once the request is in
//                      whole, where a reply always follows: bytes that are
//                      not UTF-8 never shift where the next request begins,
//                      and a decoder that refuses them fails that request
//                      alone, as a Tcl error.
//   shell -> program   "R <id> <code> <len>\n<result>"  reply to request <id>;
//                      code 0 is success, anything else a Tcl error message.
//                      "E <name>\n"  a callback (button press, window close).
//                      (decoded by shell_messages.h)
//
// The shell runs every request that one read of its stdin brought in whole
// before it goes back to its event loop, and a request that arrived only in
// part waits there without holding the event loop up. Anything the shell
// sends that is not a well-formed message, or a reply to no request that is
// waiting, ends the program as a lost shell does.
//
// Re-entrancy: every request waits for its reply, and a callback that arrives
// meanwhile runs at once, nested inside the waiting request. A callback may
// itself make requests; replies carry the request id, so a reply for an outer
// request that arrives during a nested one is kept until the outer wait
// resumes. Any function here may therefore run arbitrary callbacks before it
// returns: callers must not hold state that a callback could invalidate.
//
// File names: the shell names files in UTF-8, the words' own encoding, when
// its locale names UTF-8 or no encoding at all (the first of LC_ALL,
// LC_CTYPE and LANG that is set and not empty is C or POSIX, or none is
// set). A name that is valid UTF-8 and that the chooser lists then comes
// back as the bytes the file system holds, and a word sent as a name is
// those bytes there. Tcl cannot carry a name that is not valid UTF-8: its
// bytes come back as other characters, so it names another entry or none,
// and two such names may come back as one. A locale that names another
// encoding keeps it, and names are that encoding's text.
//
// The shell's end: it exits on its own when its stdin reaches end of file
// (the program ended or died), and 200 ms after a window close once the event
// loop has returned (run_event_loop).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tk {

// Starts the shell `program` (argument zero its base name) and installs the
// bridge; afterwards the main window "." exists. Sends "package require Tk"
// first, so a bare tclkit works as well as wish. A shell started before is
// ended first: its pipes are closed, it is given a second to exit on that,
// then killed, and it is reaped. Prints one line on standard error and exits
// the program with status 1 if the shell cannot be started, ends before it
// is ready, or has not answered within 20 seconds (it is then ended and
// reaped).
void start(const std::string& program);

// Sends one command made of `words`, each reaching Tcl literally, and waits
// for the reply. Returns the command's result. A Tcl error is reported on
// standard error with the command and Tcl's message, and gives "". If the
// shell has died or sent something malformed, prints one line and exits the
// program with status 1.
std::string call(const std::vector<std::string>& words);

// As call for each command, all sent in one write; waits for every reply
// and returns the results in the commands' order. The shell runs them in
// that order, one after another.
std::vector<std::string> call_batch(const std::vector<std::vector<std::string>>& commands);

// An option: its name without the leading dash, and its value as text.
struct option {
  std::string name;
  std::string value;
};
using options = std::vector<option>;

// Registers fn under `name` and returns the Tcl script to give as a
// `command` option; the shell reports each run of that script and the
// bridge calls fn. Registering a name again replaces its function.
std::string callback(const std::string& name, std::function<void()> fn);

// From now on widgets of every kind that has a themed (ttk) form are created
// in that form; the rest, such as text, stay classic.
void use_themed_widgets();

// Creates a widget of `kind` at `path` (a child of "."), options sent in the
// given order. Returns the widget's path, which names it in later requests.
std::string create_widget(const std::string& kind, const std::string& path,
                          const options& opts);
// grid <widget> -name value ...
void grid(const std::string& widget, const options& opts);
// <widget> <word> <args...>; returns the command's result.
std::string widget_command(const std::string& widget, const std::string& word,
                           const std::vector<std::string>& args = {});

// Global Tk variables, by name.
void create_variable(const std::string& name);
std::string get_variable(const std::string& name);
void set_variable(const std::string& name, const std::string& value);

// tk_chooseDirectory with options; the chosen path (as the file system holds
// it, see "File names" above), or "" when cancelled.
std::string choose_directory(const options& opts);

// Waits for callbacks and runs them, blocking on the shell's output, until
// the main window has been closed. A close that arrives while a callback runs
// takes effect once that callback has returned. Then tells the shell to exit
// 200 ms later and returns without waiting for it.
void run_event_loop();

// Whether a window close has arrived and not yet ended the event loop.
bool close_requested();

}  // namespace tk
