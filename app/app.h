#pragma once

#include <string>

#include "platform/status.h"

namespace brantel {

// The whole life of the instance: claims 127.0.0.1:17682 (or hands over to
// the instance that holds it), locks the data folder for the rest of the
// process's life, creates the Manager on it, serves the page and the API,
// starts the tray refresher, the Job workers and the tray, opens the page in
// the browser, waits for the close signal and shuts everything down in
// order: the tray first, then the service, then the workers; when the
// user's session ends, the workers first, while the tray holds the end back.
// Returns no error after an orderly close or a successful hand-off.
Status run();

// The error path of the program: writes message to "error.txt" in the data
// folder (created when missing) unless checkDataFolder() refuses that folder
// or there is none, and shows it in a message box (POSIX: standard error).
// Failures to write are ignored.
void reportFatal(const std::string& message);

}  // namespace brantel
