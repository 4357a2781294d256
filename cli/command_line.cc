#include "cli/command_line.h"

#include <memory>
#include <new>

#include "cli/sort_run.h"
#include "messages/messages.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/file_system.h"
#include "platform/process.h"

namespace zorvek {

RunStatus run_command_line(int argc, char** argv) {
  // With a standard descriptor missing there is nowhere to say anything.
  if (prepare_process() != 0) return RUN_FAILED;
  char** arguments = nullptr;
  const int count = command_arguments(argc, argv, &arguments);
  if (count < 0) {
    print_line(MSG_NO_MEMORY_TABLE);
    console_flush();
    return RUN_FAILED;
  }
  RunStatus status = RUN_OK;
  const char* name = nullptr;
  for (int i = 0; i < count && status == RUN_OK; ++i) {
    const char* argument = arguments[i];
    if (is_option_switch(argument[0])) {
      if (argument[1] == '\0') {
        print_text(MSG_UNKNOWN_OPTION_BARE);
      } else if (const size_t length = argument_character_length(argument + 1); length > 1) {
        char character[8] = {};
        const size_t copied = length < sizeof character ? length : sizeof character - 1;
        for (size_t k = 0; k < copied; ++k) character[k] = argument[1 + k];
        print_formatted(MSG_UNKNOWN_OPTION_CHARACTER, character);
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
      // Memory that runs out where the standard library takes it (a name's
      // copy) ends the run with the message; the replacement takes nothing
      // once the listing's name has changed hands, so the listing is then
      // unchanged.
      try {
        // The run's own file system: what the run may spend on waiting for
        // other programs is its own.
        const std::unique_ptr<FileSystem> file_system = new_system_file_system();
        if (file_system) {
          status = sort_listing_file(*file_system, system_clock(), name);
        } else {
          print_line(MSG_NO_MEMORY_TABLE);
          status = RUN_FAILED;
        }
      } catch (const std::bad_alloc&) {
        print_line(MSG_NO_MEMORY_TABLE);
        status = RUN_FAILED;
      }
      // The listing is replaced by now: a success line that cannot be
      // written changes nothing, and the status stays.
      if (status == RUN_OK) print_line(MSG_SUCCESS);
    }
  }
  console_flush();
  return status;
}

}  // namespace zorvek
