// The stripping kernel: the bytes of a block less its 0x1A bytes, with the
// widest vector instructions this processor has.
#pragma once

#include <cstddef>

/// The ways to strip, from the plain loop to the widest vectors.
enum class MarkStrip { portable, ssse3, avx2 };

/// Writes the `n` bytes of `in` but the 0x1A bytes to `out`, in order, and
/// gives their count. `out` has room for `n` bytes and either is `in` (the
/// bytes are stripped in place) or does not overlap it; past the bytes kept
/// its contents are undefined.
std::size_t strip_marks(const unsigned char* in, std::size_t n, unsigned char* out);

/// True when this build and this processor can strip the way `variant` does.
bool mark_strip_runs_here(MarkStrip variant);

/// The way strip_marks strips now: the widest that runs here, unless
/// use_mark_strip chose another.
MarkStrip mark_strip_in_use();

/// Makes strip_marks strip the way `variant` does, which must run here, so
/// that tests can reach each one.
void use_mark_strip(MarkStrip variant);
