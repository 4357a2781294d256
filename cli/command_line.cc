#include "cli/command_line.h"

#include <csignal>
#include <cstdio>

#include "cli/sort_run.h"
#include "messages/messages.h"
#include "platform/console.h"

namespace zorvek {

RunStatus run_command_line(int argc, char** argv) {
  // A file-size limit or a closed standard output must surface as a failed
  // write, not kill the run half-way through replacing a file.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);

  RunStatus status = RUN_OK;
  const char* name = nullptr;
  for (int i = 1; i < argc && status == RUN_OK; ++i) {
    const char* argument = argv[i];
    if (argument[0] == '-') {
      // "/" begins an absolute path here, so only "-" introduces an option.
      if (argument[1] == '\0') {
        print_formatted("%s", MSG_UNKNOWN_OPTION_BARE);
      } else {
        print_formatted(MSG_UNKNOWN_OPTION, argument[1]);
      }
      status = RUN_FAILED;
    } else if (name == nullptr) {
      name = argument;
    } else {
      print_line(MSG_TOO_MANY_NAMES);
      status = RUN_FAILED;
    }
  }
  if (status == RUN_OK) {
    if (name == nullptr) {
      print_line(MSG_NO_NAME);
      status = RUN_FAILED;
    } else {
      status = sort_listing_file(name);
      if (status == RUN_OK) print_line(MSG_SUCCESS);
    }
  }
  console_flush();
  return status;
}

}  // namespace zorvek
