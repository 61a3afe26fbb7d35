// The program's entry: the one place that joins the launcher's logic to the
// process Windows starts.
#include "launcher/launcher.h"

// The program carries no C runtime: Windows enters here directly, on a stack
// that is only 4-byte aligned.
extern "C" __attribute__((used, force_align_arg_pointer)) void WinMainCRTStartup() {
    RunLauncher();
}
