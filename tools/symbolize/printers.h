// The symbolizer's output forms, one printer each, both fed by a Result
// and deciding nothing: the text a person reads (the report's first line,
// the files, each module's base with its evidence, then each frame line
// with where it lies), and the same findings as one JSON object, every
// string valid UTF-8 (what is not comes out as U+FFFD). Paths are written
// as the user's folder resolves them.
#pragma once

#include <ostream>

#include "result.h"

namespace symbolize {

void print_text(const Result& r, std::ostream& out);
void print_json(const Result& r, std::ostream& out);

// --buckets: a table sorted by count, or one JSON object.
void print_buckets_text(const BucketResult& r, std::ostream& out);
void print_buckets_json(const BucketResult& r, std::ostream& out);

}  // namespace symbolize
