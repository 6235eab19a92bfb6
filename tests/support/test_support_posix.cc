#include <sys/stat.h>

#include "tests/support/test_support.h"

namespace brantel::testing {

bool makePipe(const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

}  // namespace brantel::testing
