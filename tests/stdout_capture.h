// Capture of what the process itself writes to standard output.
#ifndef ZORVEK_TESTS_STDOUT_CAPTURE_H_
#define ZORVEK_TESTS_STDOUT_CAPTURE_H_

#include <string>

namespace zorvek::testing {

// Everything in the file behind `fd`, read from its start.
std::string read_from_start(int fd);

// Captures what the process writes to standard output (fd 1, stdio flushed)
// between construction and take().
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  std::string take();

 private:
  int saved_fd_;
  int capture_fd_;
  bool taken_ = false;
};

}  // namespace zorvek::testing

#endif  // ZORVEK_TESTS_STDOUT_CAPTURE_H_
