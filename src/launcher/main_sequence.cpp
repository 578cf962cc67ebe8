#include "faults/cleanup.h"
#include "faults/runtime_error.h"
#include "launcher/arguments.h"
#include "launcher/launch.h"
#include "launcher/memory.h"
#include "launcher/setup_api.h"
#include "launcher/startup.h"

extern "C" {
int32_t exit_status = 0;
}
uint32_t main_thread_id = 0;

namespace {

int32_t setup_result = 0;
int32_t status_flag = 0;

// Passed when argument 1 is empty: the setup entry never gets null.
const char kEmptyArgument[1] = {0};

// Read again on the error road after the jump back, so it lives outside
// the frame.
char* argument_one = nullptr;

CleanupFrame setup_frame;

void release_argument_one() {
    char* copy = argument_one;
    argument_one = nullptr;
    mem_free(copy);
}

// Both roads out of the setup call end here, out of line for size: one copy.
[[noreturn]] __attribute__((noinline)) void leave_setup(bool failed) {
    // The frame goes first, so a fault while releasing cannot come back here.
    cleanup_remove(&setup_frame);
    release_argument_one();
    if (failed) pass_on();
    termination_sequence();
}

}  // namespace

extern "C" [[noreturn]] void run_main_sequence() {
    startup();

    const bool failed = resume_point_save(&setup_frame.resume) != 0;
    if (!failed) {
        cleanup_push(&setup_frame);
        int32_t status = 0;
        if (argument_count() != 0) {
            status_flag = 0;
            argument_one = argument_copy(1);
            setup_result = Vq7Setup(&status_flag, argument_one != nullptr ? argument_one : kEmptyArgument);
            if (setup_result != 0) status |= 1;
            if (status_flag != 0) status |= 2;
        }
        exit_status = status;
    }
    leave_setup(failed);
}
