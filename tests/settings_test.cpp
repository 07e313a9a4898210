#include <gtest/gtest.h>

#include "names.h"
#include "settings.h"

namespace {

const settings s = build_settings("player", "mirror.test", "patch.test:8443", "/var/tmp");

TEST(Settings, ProgramsAndPaths) {
  EXPECT_EQ(s.tempdir, "/var/tmp");
  EXPECT_EQ(s.downloader, "bin/aria2c");
  EXPECT_EQ(s.butler, "bin/butler");
  EXPECT_EQ(s.lct, "bin/tclkit");
  EXPECT_EQ(s.df, "df");
  EXPECT_EQ(s.tar, "bin/tar");
  EXPECT_EQ(s.zstd, "bin/zstd");
  EXPECT_EQ(s.revtxt, "current");
}

TEST(Settings, DefaultDirComesFromUserAlone) {
  setenv("HOME", "/somewhere/else", 1);
  EXPECT_EQ(build_settings("player", "m", "p", "/var/tmp").defaultdir,
            "/home/player/.local/share/Steam/steamapps/sourcemods");
}

TEST(Settings, LoginUserFallsBackToPasswordDatabase) {
  setenv("USER", "someone", 1);
  EXPECT_EQ(login_user(), "someone");
  unsetenv("USER");
  EXPECT_FALSE(login_user().empty());
}

TEST(Settings, ArgumentListsItemByItem) {
  EXPECT_EQ(s.arialine, (std::vector<std::string>{
                            "--enable-color=false", "-x 16", "-UQuorvFetchgui2024-06-04",
                            "--allow-piece-length-change=true", "-j 16",
                            "--optimize-concurrent-downloads=true", "-V",
                            "--auto-file-renaming=false", "-c", "--allow-overwrite=true",
                            "--console-log-level=error", "--summary-interval=5",
                            "--bt-hash-check-seed=false", "--seed-time=0", "-d", "/var/tmp"}));
  EXPECT_EQ(s.ariaversionline,
            (std::vector<std::string>{"--enable-color=false", "-UQuorvFetchgui2024-06-04",
                                      "--allow-overwrite=true", "-d", "/var/tmp"}));
  EXPECT_EQ(s.unpackline, (std::vector<std::string>{"-kxv", "-I", "bin/zstd", "-f"}));
  EXPECT_EQ(s.butlerpatchline,
            (std::vector<std::string>{"apply", "--staging-dir=/var/tmp/staging"}));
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
