#include "platform/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace zorvek {

int prepare_process() {
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  // The lowest free number is the one open() gives: a closed 0, 1 or 2 is
  // filled in order, before anything else is opened.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", O_RDWR | O_NOCTTY);
    if (opened == -1) return -1;
    if (opened != fd) {
      // Not the number it stands in for: something else was opened.
      ::close(opened);
      errno = EBADF;
      return -1;
    }
  }
  return 0;
}

int command_arguments(int argc, char** argv, char*** arguments) {
  *arguments = argv + 1;
  return argc - 1;
}

int exit_code(int status) { return status == 0 ? 0 : 255; }

bool is_option_switch(char c) { return c == '-'; }

size_t argument_character_length(const char*) { return 1; }

}  // namespace zorvek
