#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/app.h"
#include "app/quit_request.h"
#include "platform/system.h"

int main(int argc, char** argv) {
  brantel::restrictSearchPaths();
  // The one switch; any other argument is ignored, as the program takes
  // nothing from its command line.
  if (argc > 1 && std::string_view(argv[1]) == brantel::kQuitSwitch) return brantel::quitMain();
  brantel::Status s = brantel::run();
  // A start that failed says so to whoever started it (a script, a service
  // manager, the installer): 1 after the error path; 0 after an orderly
  // close or a hand-off to the running instance.
  int code = 0;
  if (!s.ok()) {
    brantel::reportFatal(s.message());
    code = 1;
  }
  // Connections still busy when the shutdown's time limit passed, or a tray
  // that did not end in time, may still run on their threads. Ending without
  // static destructors keeps them from meeting destroyed objects.
  std::fflush(nullptr);
  std::_Exit(code);
}
