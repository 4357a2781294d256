// Time passing, for the waits a run decides on (replace/run_file.h): the
// one thing a bounded wait needs of the system besides its files, kept
// apart so that a test can let the time pass at once and count it.
#ifndef ZORVEK_PLATFORM_CLOCK_H_
#define ZORVEK_PLATFORM_CLOCK_H_

namespace zorvek {

class Clock {
 public:
  virtual ~Clock() = default;
  // Lets `ms` milliseconds pass.
  virtual void pause(int ms) = 0;
};

// This machine's clock; it holds nothing, and lasts as long as the process.
Clock& system_clock();

}  // namespace zorvek

#endif  // ZORVEK_PLATFORM_CLOCK_H_
