// The stripping kernels, for the files that hold and choose them: the
// portable loop, and on x86 the vector ones with the shuffle table and the
// step that strips 16 bytes holding a 0x1A.
#pragma once

#include <cstddef>

/// A word at a time, and a byte at a time where a word holds both kinds:
/// the fallback, and the tail of the vector kernels.
std::size_t strip_marks_portable(const unsigned char* in, std::size_t n, unsigned char* out);

#if defined(__x86_64__) || defined(__i386__)
#define ZAPSUB_X86_KERNELS 1

#include <immintrin.h>

std::size_t strip_marks_ssse3(const unsigned char* in, std::size_t n, unsigned char* out);
std::size_t strip_marks_avx2(const unsigned char* in, std::size_t n, unsigned char* out);

/// For each pattern of 0x1A bytes among 8 (bit i set: byte i is one), the
/// places of the bytes kept, in order, and how many they are.
struct KeptBytes {
  unsigned char order[256][8];
  unsigned char count[256];
};

constexpr KeptBytes make_kept_bytes() {
  KeptBytes table = {};
  for (unsigned marks = 0; marks < 256; ++marks) {
    unsigned char kept = 0;
    for (unsigned char place = 0; place < 8; ++place) {
      if ((marks >> place & 1) == 0) table.order[marks][kept++] = place;
    }
    table.count[marks] = kept;
  }
  return table;
}

inline constexpr KeptBytes kKeptBytes = make_kept_bytes();

/// Writes the bytes of `bytes` that `marks` (bit i: byte i is a 0x1A) does
/// not name to `out`, and gives the end of them. Stores 16 bytes from `out`
/// on, whatever it keeps.
__attribute__((target("ssse3"), always_inline)) inline unsigned char* strip_16(__m128i bytes,
                                                                             unsigned marks,
                                                                             unsigned char* out) {
  unsigned low = marks & 0xFF;
  unsigned high = marks >> 8 & 0xFF;
  // The two halves are packed each on its own, the high one's places
  // counted from its own start.
  __m128i order = _mm_unpacklo_epi64(
      _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kKeptBytes.order[low])),
      _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kKeptBytes.order[high])));
  order = _mm_add_epi8(order, _mm_set_epi64x(0x0808080808080808, 0));
  __m128i kept = _mm_shuffle_epi8(bytes, order);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), kept);
  out += kKeptBytes.count[low];
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_unpackhi_epi64(kept, kept));
  return out + kKeptBytes.count[high];
}

#endif
