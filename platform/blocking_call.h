#pragma once

#include <functional>

namespace brantel {

// Called on a thread: a function that any thread may call, for as long as
// it is kept, to cancel the blocking file-system call that this thread is in
// at that moment (an open or a listing on a share that does not answer),
// which then fails. A call made after it returns nothing to cancel and is
// harmless. Where the system cancels no such calls (POSIX: a hard-mounted
// share waits for its server, though a fatal signal ends it), the function
// does nothing; callers then bound their waits instead.
std::function<void()> blockingCallCanceller();

}  // namespace brantel
