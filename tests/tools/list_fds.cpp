// Test tool: prints the numbers of its open descriptors, one a line, sorted.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return 1;
  std::vector<int> fds;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    // The descriptor opendir itself holds is no leak.
    if (fd != dirfd(dir)) fds.push_back(fd);
  }
  closedir(dir);
  std::sort(fds.begin(), fds.end());
  for (int fd : fds) std::printf("%d\n", fd);
  return 0;
}
