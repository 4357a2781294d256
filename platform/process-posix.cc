#include "platform/process.h"

#include <csignal>

namespace zorvek {

void prepare_process() {
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
}

int command_arguments(int argc, char** argv, char*** arguments) {
  *arguments = argv + 1;
  return argc - 1;
}

int exit_code(int status) { return status == 0 ? 0 : 255; }

bool is_option_switch(char c) { return c == '-'; }

size_t argument_character_length(const char*) { return 1; }

}  // namespace zorvek
