// The stripping kernel for processors with SSSE3 (pshufb) but not AVX2.
#include "repair/mark_strip_kernels.h"

#ifdef ZAPSUB_X86_KERNELS

__attribute__((target("ssse3"))) std::size_t strip_marks_ssse3(const unsigned char* in,
                                                               std::size_t n, unsigned char* out) {
  const __m128i mark = _mm_set1_epi8(0x1A);
  unsigned char* put = out;
  std::size_t done = 0;
  // 64 bytes at a time: a block without a 0x1A, the most of a text, is
  // stored as it is after one test, and one of 0x1A alone is passed over.
  for (; n - done >= 64; done += 64) {
    const auto* from = reinterpret_cast<const __m128i*>(in + done);
    __m128i bytes0 = _mm_loadu_si128(from);
    __m128i bytes1 = _mm_loadu_si128(from + 1);
    __m128i bytes2 = _mm_loadu_si128(from + 2);
    __m128i bytes3 = _mm_loadu_si128(from + 3);
    __m128i marks0 = _mm_cmpeq_epi8(bytes0, mark);
    __m128i marks1 = _mm_cmpeq_epi8(bytes1, mark);
    __m128i marks2 = _mm_cmpeq_epi8(bytes2, mark);
    __m128i marks3 = _mm_cmpeq_epi8(bytes3, mark);
    __m128i any = _mm_or_si128(_mm_or_si128(marks0, marks1), _mm_or_si128(marks2, marks3));
    if (_mm_movemask_epi8(any) == 0) {
      auto* to = reinterpret_cast<__m128i*>(put);
      _mm_storeu_si128(to, bytes0);
      _mm_storeu_si128(to + 1, bytes1);
      _mm_storeu_si128(to + 2, bytes2);
      _mm_storeu_si128(to + 3, bytes3);
      put += 64;
      continue;
    }
    // A block of nothing but 0x1A, as in a file of padding, keeps nothing.
    __m128i all = _mm_and_si128(_mm_and_si128(marks0, marks1), _mm_and_si128(marks2, marks3));
    if (_mm_movemask_epi8(all) == 0xFFFF) continue;
    // Every byte of the block is loaded before any is stored, so that a
    // copy in place overwrites nothing still to be read.
    put = strip_16(bytes0, static_cast<unsigned>(_mm_movemask_epi8(marks0)), put);
    put = strip_16(bytes1, static_cast<unsigned>(_mm_movemask_epi8(marks1)), put);
    put = strip_16(bytes2, static_cast<unsigned>(_mm_movemask_epi8(marks2)), put);
    put = strip_16(bytes3, static_cast<unsigned>(_mm_movemask_epi8(marks3)), put);
  }
  for (; n - done >= 16; done += 16) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
    put = strip_16(bytes, static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, mark))), put);
  }
  put += strip_marks_portable(in + done, n - done, put);
  return static_cast<std::size_t>(put - out);
}

#endif
