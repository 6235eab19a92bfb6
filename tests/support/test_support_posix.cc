/*
 * Gives tests a named FIFO (owner read/write only) and umask control through POSIX calls; holding
 * a file and reading its access rules report false and empty here.
 */
#include <sys/stat.h>

#include "tests/support/test_support.h"

namespace brantel::testing {

bool makePipe(const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

bool holdFile(const std::string&, std::chrono::milliseconds) { return false; }

std::string accessRules(const std::string&) { return {}; }

int setUmask(int mask) { return static_cast<int>(::umask(static_cast<mode_t>(mask))); }

}  // namespace brantel::testing
