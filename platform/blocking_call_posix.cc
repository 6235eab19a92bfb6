/*
 * On POSIX the canceller has nothing to cancel, so it does nothing.
 */
#include "platform/blocking_call.h"

namespace brantel {

std::function<void()> blockingCallCanceller() {
  return [] {};
}

}  // namespace brantel
