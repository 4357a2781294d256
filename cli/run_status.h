// The result of a run and of each of its steps, which becomes the process's
// exit status.
#ifndef ZORVEK_CLI_RUN_STATUS_H_
#define ZORVEK_CLI_RUN_STATUS_H_

namespace zorvek {

// RUN_OK (0) for success, RUN_FAILED (-1) for any failure; the process's
// exit code is made from it by the platform (255 for a failure).
using RunStatus = int;
inline constexpr RunStatus RUN_OK = 0;
inline constexpr RunStatus RUN_FAILED = -1;

}  // namespace zorvek

#endif  // ZORVEK_CLI_RUN_STATUS_H_
