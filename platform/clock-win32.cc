#include "platform/clock.h"

#include "platform/nt_calls-win32.h"

namespace zorvek {
namespace {

// Through the system calls' seam, so that a test's pauses take no time.
class SystemClock final : public Clock {
 public:
  void pause(int ms) override { nt_calls().sleep(static_cast<DWORD>(ms)); }
};

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace zorvek
