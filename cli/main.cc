/*
 * Runs the tool on the command line and returns its status, converted by exit_code, as the
 * process's exit code.
 */
#include "cli/command_line.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  return zorvek::exit_code(zorvek::run_command_line(argc, argv));
}
