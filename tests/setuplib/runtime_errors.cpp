// The end of the run as seen from this library's unload
// (test_runtime_errors.py; the state words also serve the floating-point
// reset checks of test_faults.py).
//
// At DLL_PROCESS_DETACH, when the C runtime runs this library's static
// destructors, on the thread that ended the run: unload_launcher_base, the
// floating-point state the run left (detach_x87_status, detach_x87_control,
// detach_mxcsr), and with LT_DETACH_FAULT=1 an access violation while the
// termination is under way (detach_fault_at; detach_survived if it came
// back). The state is recorded first, so the fault cannot lose it.
//
// The other runtime-error scenarios need no mode of their own: the failing
// HeapAlloc and WriteFile are load-time hooks (hooks.cpp).
#include "snippets.h"
#include "support.h"

namespace {

struct AtUnload {
    ~AtUnload() {
        if (lt_env("LT_RECORD") == nullptr) return;
        record_address("unload_launcher_base", GetModuleHandleA(nullptr));
        record_hex("detach_x87_status", lf_x87_status());
        record_hex("detach_x87_control", lf_x87_control());
        record_hex("detach_mxcsr", lf_mxcsr());
        if (env_is("LT_DETACH_FAULT", "1")) {
            record_address("detach_fault_at", lf_at_av);
            lf_do_av(0);
            lt_record("detach_survived", "1");
        }
    }
} at_unload;

}  // namespace
