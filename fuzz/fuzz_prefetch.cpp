// Differential fuzzing of the prefetch test: the launcher's answer against
// the model's for the 16 bytes at a fault address. The bytes sit in a heap
// block of exactly 16, so a read past them is caught; shorter inputs are
// padded with zeros.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "faults/exception_codes.h"
#include "prefetch_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t* bytes = static_cast<uint8_t*>(calloc(16, 1));
    memcpy(bytes, data, size < 16 ? size : 16);
    const bool launcher = is_prefetch(bytes);
    const bool model = prefetch_model::is_prefetch(bytes);
    if (launcher != model) {
        fprintf(stderr, "prefetch test differs: launcher %d, model %d, bytes:", launcher, model);
        for (int i = 0; i < 16; ++i) fprintf(stderr, " %02X", bytes[i]);
        fprintf(stderr, "\n");
        abort();
    }
    free(bytes);
    return 0;
}
