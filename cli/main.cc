#include "cli/command_line.h"

int main(int argc, char** argv) { return zorvek::run_command_line(argc, argv); }
