// Linked into the build tree's test and benchmark programs: they live in folders of their own, away from
// the job keeper that sits beside the program.
#include "platform/job.h"

namespace {
const bool kBuiltKeeper = (tw::platform::use_job_keeper(TW_JOB_KEEPER), true);
}  // namespace
