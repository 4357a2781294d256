/*
 * Pauses with nanosleep on POSIX systems, sleeping out the full time even when signals interrupt
 * it.
 */
#include "platform/clock.h"

#include <cerrno>
#include <ctime>

namespace zorvek {
namespace {

class SystemClock final : public Clock {
 public:
  void pause(int ms) override {
    struct timespec wait = {ms / 1000, (ms % 1000) * 1000000L};
    // After EINTR, nanosleep has left the remaining time in wait, so each retry sleeps only what
    // is left.
    while (::nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
  }
};

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace zorvek
