// The portable stripping loop, and the choice of a kernel for this
// processor, made once at start-up.
#include "repair/mark_strip.h"

#include "repair/mark_strip_kernels.h"

#include "process/process.h"

#include <cstdint>
#include <cstring>

std::size_t strip_marks_portable(const unsigned char* in, std::size_t n, unsigned char* out) {
  constexpr std::uint64_t kEveryByte = 0x0101010101010101u;
  constexpr std::uint64_t kMarks = 0x1A * kEveryByte;
  std::size_t kept = 0;
  std::size_t done = 0;
  // A word at a time: one of 0x1A alone keeps nothing, one without any is
  // kept whole (its bytes differ from 0x1A's each in some bit), and only
  // a word of both is taken byte by byte. The word is loaded before any of
  // it is stored, so that a copy in place overwrites nothing still to read.
  for (; n - done >= 8; done += 8) {
    std::uint64_t word;
    std::memcpy(&word, in + done, sizeof word);
    if (word == kMarks) continue;
    const std::uint64_t differences = word ^ kMarks;  // a zero byte where a 0x1A stands
    if (((differences - kEveryByte) & ~differences & (kEveryByte << 7)) == 0) {
      std::memcpy(out + kept, &word, sizeof word);
      kept += sizeof word;
      continue;
    }
    for (std::size_t i = done; i < done + 8; ++i) {
      unsigned char byte = in[i];
      out[kept] = byte;
      kept += byte != 0x1A;
    }
  }
  for (std::size_t i = done; i < n; ++i) {
    // Stored whatever it is, kept by counting it: no branch to mispredict.
    unsigned char byte = in[i];
    out[kept] = byte;
    kept += byte != 0x1A;
  }
  return kept;
}

namespace {

using StripKernel = std::size_t (*)(const unsigned char*, std::size_t, unsigned char*);

MarkStrip widest_here() {
#ifdef ZAPSUB_X86_KERNELS
  const VectorInstructions has = vector_instructions();
  if (has.avx2) return MarkStrip::avx2;
  if (has.ssse3) return MarkStrip::ssse3;
#endif
  return MarkStrip::portable;
}

StripKernel kernel_of(MarkStrip variant) {
  switch (variant) {
#ifdef ZAPSUB_X86_KERNELS
    case MarkStrip::avx2:
      return strip_marks_avx2;
    case MarkStrip::ssse3:
      return strip_marks_ssse3;
#endif
    default:
      return strip_marks_portable;
  }
}

MarkStrip variant_in_use = widest_here();
StripKernel kernel_in_use = kernel_of(variant_in_use);

}  // namespace

std::size_t strip_marks(const unsigned char* in, std::size_t n, unsigned char* out) {
  return kernel_in_use(in, n, out);
}

bool mark_strip_runs_here(MarkStrip variant) {
  switch (variant) {
    case MarkStrip::portable:
      return true;
    case MarkStrip::ssse3:
      return widest_here() != MarkStrip::portable;
    case MarkStrip::avx2:
      return widest_here() == MarkStrip::avx2;
  }
  return false;
}

MarkStrip mark_strip_in_use() { return variant_in_use; }

void use_mark_strip(MarkStrip variant) {
  variant_in_use = variant;
  kernel_in_use = kernel_of(variant);
}
