// The stripping kernel for processors with AVX2.
#include "repair/mark_strip_kernels.h"

#ifdef ZAPSUB_X86_KERNELS

__attribute__((target("avx2"))) std::size_t strip_marks_avx2(const unsigned char* in,
                                                             std::size_t n, unsigned char* out) {
  const __m256i mark = _mm256_set1_epi8(0x1A);
  unsigned char* put = out;
  std::size_t done = 0;
  // 64 bytes at a time: a block without a 0x1A, the most of a text, is
  // stored as it is after one test, and one of 0x1A alone is passed over.
  for (; n - done >= 64; done += 64) {
    const auto* from = reinterpret_cast<const __m256i*>(in + done);
    __m256i low = _mm256_loadu_si256(from);
    __m256i high = _mm256_loadu_si256(from + 1);
    auto low_marks = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, mark)));
    auto high_marks = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, mark)));
    if ((low_marks | high_marks) == 0) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(put), low);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(put) + 1, high);
      put += 64;
      continue;
    }
    // A block of nothing but 0x1A, as in a file of padding, keeps nothing.
    if ((low_marks & high_marks) == 0xFFFFFFFFu) continue;
    // Every byte of the block is loaded before any is stored, so that a
    // copy in place overwrites nothing still to be read.
    put = strip_16(_mm256_castsi256_si128(low), low_marks & 0xFFFF, put);
    put = strip_16(_mm256_extracti128_si256(low, 1), low_marks >> 16, put);
    put = strip_16(_mm256_castsi256_si128(high), high_marks & 0xFFFF, put);
    put = strip_16(_mm256_extracti128_si256(high, 1), high_marks >> 16, put);
  }
  const __m128i mark16 = _mm_set1_epi8(0x1A);
  for (; n - done >= 16; done += 16) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
    put = strip_16(bytes, static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, mark16))), put);
  }
  put += strip_marks_portable(in + done, n - done, put);
  return static_cast<std::size_t>(put - out);
}

#endif
