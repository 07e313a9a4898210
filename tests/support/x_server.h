// A private Xvfb for one test program, so that no window ever opens on a
// developer's desktop and tests run on machines without a display.
#pragma once

#include <sys/types.h>

namespace testenv {

// Starts Xvfb on a free display (it picks one itself) and points DISPLAY at
// it; exits the program with a message when Xvfb cannot start. Stopping it
// first ends the application's Tk shell, if one runs, so that the shell does
// not complain of a lost display.
class x_server {
 public:
  x_server();
  x_server(const x_server&) = delete;
  x_server& operator=(const x_server&) = delete;
  ~x_server();

 private:
  pid_t pid_ = -1;
};

}  // namespace testenv
