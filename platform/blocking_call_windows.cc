#include "platform/blocking_call.h"

#include <windows.h>

#include <memory>

namespace brantel {

std::function<void()> blockingCallCanceller() {
  // GetCurrentThread() names whichever thread uses it: a real handle is
  // needed for another thread to name this one.
  HANDLE h = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &h, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return [] {};
  }
  std::shared_ptr<void> thread(h, [](HANDLE x) { CloseHandle(x); });
  // Cancels the synchronous I/O the thread is waiting in, if any (an open,
  // a read or a listing on a share); ERROR_NOT_FOUND when there is none.
  return [thread] { (void)CancelSynchronousIo(thread.get()); };
}

}  // namespace brantel
