#include <csignal>

#include "quorvd.h"
#include "settings.h"

int main() {
  // A tool or the Tk shell that goes away must show as a failed write, not
  // end the program.
  std::signal(SIGPIPE, SIG_IGN);
  return quorv::run(build_settings(login_user(), QUORV_MIRROR_HOST, QUORV_PATCH_HOST, "/var/tmp"));
}
