// Capture of what the process itself writes to standard output.
#ifndef ZORVEK_TESTS_STDOUT_CAPTURE_H_
#define ZORVEK_TESTS_STDOUT_CAPTURE_H_

#include <string>

namespace zorvek::testing {

// Captures what the process writes to standard output (stdio flushed)
// between construction and take(). On Windows the text's CR LF line ends
// are read as LF (see text_output).
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  std::string take();

 private:
#ifdef _WIN32
  void* saved_ = nullptr;    // the standard output handle before
  void* capture_ = nullptr;  // the file that takes the output meanwhile
#else
  int saved_fd_ = -1;
  int capture_fd_ = -1;
#endif
  bool taken_ = false;
};

// Every byte of the open file `file` (a descriptor; on Windows a HANDLE),
// read from its start.
#ifdef _WIN32
std::string read_from_start(void* file);
#else
std::string read_from_start(int file);
#endif

}  // namespace zorvek::testing

#endif  // ZORVEK_TESTS_STDOUT_CAPTURE_H_
