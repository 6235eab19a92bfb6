#include "tests/support/test_support.h"

namespace brantel::testing {

bool makePipe(const std::string&) { return false; }

}  // namespace brantel::testing
