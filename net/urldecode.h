// Decoding of the "%XY" and '+' escapes of URLs and form bodies, in place.
#pragma once

#include <cstddef>

// Decodes '+' (a space) and %XY (one byte) over [src, end) in place and
// NUL-terminates the result, which is never longer: end[0] must be writable
// when nothing shrinks. The digits may be of either case, as URIs allow
// (curl and many programs write "%c3%a9"); a '%' that is not followed by
// two hexadecimal digits is kept with what follows it. Returns the decoded
// length, which counts decoded NUL bytes.
size_t decodeInPlace(char* src, char* end);
