/*
 * Builds the program's fixed settings from a user name, two hosts and a temporary directory, and
 * finds the login name to pass to it. Fields that later lines copy into argument lists, tempdir
 * and zstd, are set before those lists.
 */
#include "settings.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

settings build_settings(const std::string& user, const std::string& mirror_host,
                        const std::string& patch_host, const std::string& tempdir) {
  settings s;
  s.tempdir = tempdir;
  s.downloader = "bin/aria2c";
  s.butler = "bin/butler";
  s.defaultdir = "/home/" + user + "/.local/share/Steam/steamapps/sourcemods";
  s.lct = "bin/tclkit";
  s.df = "df";
  s.tar = "bin/tar";
  s.zstd = "bin/zstd";
  s.arialine = {
      "--enable-color=false",
      "-x 16",
      "-UQuorvFetchgui2024-06-04",
      "--allow-piece-length-change=true",
      "-j 16",
      "--optimize-concurrent-downloads=true",
      "-V",
      "--auto-file-renaming=false",
      "-c",
      "--allow-overwrite=true",
      "--console-log-level=error",
      "--summary-interval=5",
      "--bt-hash-check-seed=false",
      "--seed-time=0",
      "-d",
      s.tempdir,
  };
  s.ariaversionline = {
      "--enable-color=false", "-UQuorvFetchgui2024-06-04", "--allow-overwrite=true", "-d",
      s.tempdir,
  };
  s.unpackline = {"-kxv", "-I", s.zstd, "-f"};
  // The patch tool is given the same tempdir/staging that apply_refusal makes and checks before a
  // patch is applied.
  std::string staging = s.tempdir + "/staging";
  s.butlerpatchline = {"apply", "--staging-dir=" + staging};
  s.partialurl = "http://" + mirror_host + "/pub/downloader";
  s.fulltarballurl = s.partialurl + "/quorvane-latest.meta4";
  s.revtxt = "current";
  s.masterurl = "https://" + patch_host + "/tessmark/";
  return s;
}

std::string login_user() {
  // USER wins over the password database whenever it is set, so an empty USER gives "" and its
  // name is never checked against the process's uid.
  if (const char* user = std::getenv("USER")) return user;
  if (const passwd* entry = getpwuid(getuid())) return entry->pw_name;
  return {};
}
