#include "setuplib.h"

const SetupMode fault_modes[] = {{nullptr, nullptr}};
const size_t fault_mode_count = 0;
