// The tool's front end: one file name, no options.
#ifndef ZORVEK_CLI_COMMAND_LINE_H_
#define ZORVEK_CLI_COMMAND_LINE_H_

#include "cli/run_status.h"

namespace zorvek {

// Runs the tool on the arguments after argv[0], which is never examined
// (on Windows they are taken from the wide command line instead; see
// command_arguments). Every argument that begins with "-" (on Windows also
// "/") is an option and is refused; exactly
// one other argument, the listing's name, must be given. Sorts that listing
// in place and prints "Sortierung erfolgreich." when it worked. Returns the
// run's status, RUN_OK or RUN_FAILED, which becomes the exit status.
RunStatus run_command_line(int argc, char** argv);

}  // namespace zorvek

#endif  // ZORVEK_CLI_COMMAND_LINE_H_
