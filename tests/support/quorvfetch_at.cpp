// The whole program with the temporary directory given as its one argument,
// so that tests can run it end to end without touching /var/tmp.
#include <cstdio>

#include "lifetime.h"
#include "quorvd.h"
#include "settings.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: quorvfetch_at TEMPDIR\n");
    return 2;
  }
  lifetime::start_up();
  return quorv::run(build_settings(login_user(), "127.0.0.1:9", "127.0.0.1:9", argv[1]));
}
