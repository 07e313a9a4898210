#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "names.h"
#include "process.h"
#include "settings.h"
#include "test_env.h"

using testenv::env_override;

namespace {

const settings s = build_settings("player", "mirror.test", "patch.test:8443", "/var/tmp");

// The name of the process's user as id(1) gives it, apart from the program's
// own lookup.
std::string name_from_id() {
  proc::tool_run id = proc::start_tool("id", {"-un"});
  std::optional<std::string> name = proc::read_line(id, proc::pipe_id::out);
  proc::close_pipe(id, proc::pipe_id::out);
  proc::close_pipe(id, proc::pipe_id::in);
  return name.value_or("");
}

// The directory the folder dialog opens at is the user's, from USER or, when
// that is unset, from the password database; HOME plays no part.
TEST(Settings, DefaultDirIsTheLoginUsersSourcemods) {
  const std::string suffix = "/.local/share/Steam/steamapps/sourcemods";
  const std::string own = name_from_id();
  ASSERT_FALSE(own.empty());
  struct row {
    std::optional<std::string> user;
    std::string home;
    std::string expected_user;
  } table[] = {
      {"someone", "/somewhere/else", "someone"},
      {std::nullopt, "/somewhere/else", own},
  };
  for (const row& r : table) {
    SCOPED_TRACE("USER " + r.user.value_or("unset") + ", HOME " + r.home);
    env_override user("USER", r.user);
    env_override home("HOME", r.home);
    EXPECT_EQ(build_settings(login_user(), "m", "p", "/var/tmp").defaultdir,
              "/home/" + r.expected_user + suffix);
  }
}

TEST(Settings, ListsFollowTheTemporaryDirectory) {
  settings t = build_settings("player", "m", "p", "/private/tmp");
  EXPECT_EQ(t.arialine.back(), "/private/tmp");
  EXPECT_EQ(t.ariaversionline.back(), "/private/tmp");
  EXPECT_EQ(t.butlerpatchline[1], "--staging-dir=/private/tmp/staging");
}

TEST(Settings, AddressesHaveSingleSlashes) {
  EXPECT_EQ(s.partialurl, "http://mirror.test/pub/downloader");
  EXPECT_EQ(s.fulltarballurl, "http://mirror.test/pub/downloader/quorvane-latest.meta4");
  EXPECT_EQ(s.masterurl, "https://patch.test:8443/tessmark/");
  EXPECT_EQ(s.masterurl + patch_name(203, 205),
            "https://patch.test:8443/tessmark/quorvane-patch-203-205.pwr");
}

}  // namespace
