#pragma once
// The child-process runner as a whole, for a caller that uses most of it. Each concern has a header of its
// own: proc_error.h (the programs, error kinds and their texts), proc_line.h (output lines and their sinks),
// run_control.h (cancelling a run), stdin_queue.h (an interview's input), child_setup.h (program lookup,
// the run folder, the child's environment) and runner.h (the request and run_proc).
#include "commands/proc/child_setup.h"
#include "commands/proc/proc_error.h"
#include "commands/proc/proc_line.h"
#include "commands/proc/run_control.h"
#include "commands/proc/runner.h"
#include "commands/proc/stdin_queue.h"
