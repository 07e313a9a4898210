// The program's fixed settings: paths of the outside programs, their fixed
// argument lists, the server addresses and the temporary directory.
#pragma once

#include <string>
#include <vector>

struct settings {
  std::string tempdir;
  std::string downloader;
  std::string butler;
  std::string defaultdir;
  std::string lct;
  std::string df;
  std::string tar;
  std::string zstd;
  std::vector<std::string> arialine;
  std::vector<std::string> ariaversionline;
  std::vector<std::string> unpackline;
  std::vector<std::string> butlerpatchline;
  std::string partialurl;
  std::string fulltarballurl;
  std::string revtxt;
  std::string masterurl;
};

// Builds every setting, in start-up order, from the user name, the hosts
// ("name" or "name:port") of the download mirror and the patch server, and
// the temporary directory. The program passes "/var/tmp"; tests a private one.
settings build_settings(const std::string& user, const std::string& mirror_host,
                        const std::string& patch_host, const std::string& tempdir);

// The value of USER, read afresh on each call (start-up calls it once);
// when it is unset, the login name of the process's user from the password
// database ("" if that has none either).
std::string login_user();
