/*
 * Sets up descriptors and signals first, then returns quorv::run's result.
 */
#include "lifetime.h"
#include "quorvd.h"
#include "settings.h"

int main() {
  lifetime::start_up();
  return quorv::run(build_settings(login_user(), QUORV_MIRROR_HOST, QUORV_PATCH_HOST, "/var/tmp"));
}
