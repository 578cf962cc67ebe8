// Load-time hooks on the launcher's imports, chosen by LT_* variables.
#pragma once

#include <stdint.h>

// Installs the hooks that the environment asks for; called once from
// DllMain, before the launcher's entry point runs.
void install_hooks();

// Records what the odd floating-point stub found in force just before it
// jumped to the launcher's entry, when that stub ran.
void record_odd_fp_state();
