// The one entry of the setup library, bound by the loader at process start.
#pragma once

#include <stdint.h>

// `status_flag` holds 0 on entry and may be set; `argument` is read-only and
// valid only during the call. Only zero versus non-zero of the result counts.
extern "C" __declspec(dllimport) int32_t Vq7Setup(int32_t* status_flag, const char* argument);
