#include <cstdio>
#include <cstdlib>

#include "app/app.h"

int main() {
  brantel::Status s = brantel::run();
  if (!s.ok()) brantel::reportFatal(s.message());
  // Connections still busy when the shutdown's time limit passed, or a tray
  // that did not end in time, may still run on their threads. Ending without
  // static destructors keeps them from meeting destroyed objects.
  std::fflush(nullptr);
  std::_Exit(0);
}
