// Vector variants of the quantized-layer kernels.  This file is compiled
// twice, with NORAX_ISA_AVX2 (-mavx2 -mfma -mf16c) and with NORAX_ISA_AVX512
// (-mavx512f/bw/vl/dq too); the dispatcher calls a variant only on a CPU that
// has its instructions.  Everything here has internal linkage, and nothing
// from a library header is instantiated, so no code built for a wider
// instruction set can be picked up by the baseline build.
//
// A vector of W elements that starts at an element index divisible by 8
// covers whole bytes of every code stream, so each lane's bit position is a
// constant.  The codes are widened to 32-bit lanes, shifted per lane and
// masked; the float arithmetic is the reference's, lane by lane.

#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "kvq/cpu/qkernels.h"
#include "kvq/cpu/stream_loops.h"

#if defined(NORAX_ISA_AVX512)
#define NORAX_KERNELS_FN kernels_avx512
#define NORAX_KERNELS_NAME "avx512"
#elif defined(NORAX_ISA_AVX2)
#define NORAX_KERNELS_FN kernels_avx2
#define NORAX_KERNELS_NAME "avx2"
#else
#error "qkernels_isa.cpp needs NORAX_ISA_AVX2 or NORAX_ISA_AVX512"
#endif

namespace norax {
namespace kvq {
namespace cpu {
namespace {

inline uint32_t load_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint16_t load_u16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

#if defined(NORAX_ISA_AVX512)

struct Isa {
  static constexpr int W = 16;
  using F = __m512;
  using I = __m512i;

  // Lanes for elements i .. i+15 whose low bits hold each element's field
  // (4, 2 or 1 bits); the bits above are left for the table lookup to ignore.
  static I nibble_index(const uint8_t* buf, int64_t i) {
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(buf + i / 2));
    const I v = _mm512_cvtepu8_epi32(_mm_unpacklo_epi8(b, b));
    return _mm512_srlv_epi32(v, _mm512_set_epi32(0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4));
  }
  static I field2_index(const uint8_t* buf, int64_t i) {
    const __m128i b = _mm_cvtsi32_si128(static_cast<int>(load_u32(buf + i / 4)));
    const __m128i spread = _mm_shuffle_epi8(
        b, _mm_set_epi8(3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0));
    return _mm512_srlv_epi32(_mm512_cvtepu8_epi32(spread),
                             _mm512_set_epi32(0, 2, 4, 6, 0, 2, 4, 6, 0, 2, 4, 6, 0, 2, 4, 6));
  }
  static I bit1_index(const uint8_t* buf, int64_t i) {
    const __m128i b = _mm_cvtsi32_si128(load_u16(buf + i / 8));
    const __m128i spread = _mm_shuffle_epi8(
        b, _mm_set_epi8(1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0));
    return _mm512_srlv_epi32(_mm512_cvtepu8_epi32(spread),
                             _mm512_set_epi32(0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7));
  }
  static I bytes8(const uint8_t* buf, int64_t i) {
    return _mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + i)));
  }

  // A table of 16 floats and the lookup by the low 4 bits of each lane.
  using Table = F;
  static Table table(const float* t16) { return _mm512_loadu_ps(t16); }
  static F lookup(const Table& t, I idx) { return _mm512_permutexvar_ps(idx, t); }

  static I load_i32(const int32_t* p) { return _mm512_loadu_si512(p); }

  // The code lanes of an ordered block (see OrderedBlock).
  static I bytes4_lanes(const uint8_t* p) { return _mm512_loadu_si512(p); }
  static I bytes2_lanes(const uint8_t* p) {
    return _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  }
  static I bytes1_lanes(const uint8_t* p) {
    return _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  template <int N>
  static I srli(I v) { return _mm512_srli_epi32(v, N); }
  static F gather(const float* base, I idx) { return _mm512_i32gather_ps(idx, base, 4); }
  static F sub(F a, F b) { return _mm512_sub_ps(a, b); }

  static F to_float(I v) { return _mm512_cvtepi32_ps(v); }
  static F set1(float v) { return _mm512_set1_ps(v); }
  static F mul(F a, F b) { return _mm512_mul_ps(a, b); }
  static F add(F a, F b) { return _mm512_add_ps(a, b); }
  static F fma(F a, F b, F c) { return _mm512_fmadd_ps(a, b, c); }
  static F zero() { return _mm512_setzero_ps(); }
  static F load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, F v) { _mm512_storeu_ps(p, v); }
  static float hsum(F v) { return _mm512_reduce_add_ps(v); }
  static bool any_nan(F v) { return _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q) != 0; }

  static void store_f16(uint16_t* p, F v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p),
                        _mm512_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  }
  static F round_f16(F v) {
    return _mm512_cvtph_ps(_mm512_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  }
  // Rounded bfloat16 bits in the low half of each lane (NaN lanes left to the caller).
  static I bf16_lanes(F v) {
    const I u = _mm512_castps_si512(v);
    const I odd = _mm512_and_si512(_mm512_srli_epi32(u, 16), _mm512_set1_epi32(1));
    return _mm512_srli_epi32(_mm512_add_epi32(u, _mm512_add_epi32(odd, _mm512_set1_epi32(0x7FFF))),
                             16);
  }
  static void store_bf16(uint16_t* p, F v) {
    I r = bf16_lanes(v);
    r = _mm512_mask_mov_epi32(r, _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q),
                              _mm512_set1_epi32(0x7FC0));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm512_cvtepi32_epi16(r));
  }
  static F round_bf16(F v) {
    return _mm512_castsi512_ps(_mm512_slli_epi32(bf16_lanes(v), 16));
  }
};

#else  // AVX2

struct Isa {
  static constexpr int W = 8;
  using F = __m256;
  using I = __m256i;

  static I nibble_index(const uint8_t* buf, int64_t i) {
    const __m128i b = _mm_cvtsi32_si128(static_cast<int>(load_u32(buf + i / 2)));
    const I v = _mm256_cvtepu8_epi32(_mm_unpacklo_epi8(b, b));
    return _mm256_srlv_epi32(v, _mm256_set_epi32(0, 4, 0, 4, 0, 4, 0, 4));
  }
  static I field2_index(const uint8_t* buf, int64_t i) {
    const __m128i b = _mm_cvtsi32_si128(load_u16(buf + i / 4));
    const __m128i spread = _mm_shuffle_epi8(
        b, _mm_set_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 1, 1, 1, 1, 0, 0, 0, 0));
    return _mm256_srlv_epi32(_mm256_cvtepu8_epi32(spread),
                             _mm256_set_epi32(0, 2, 4, 6, 0, 2, 4, 6));
  }
  static I bit1_index(const uint8_t* buf, int64_t i) {
    return _mm256_srlv_epi32(_mm256_set1_epi32(buf[i / 8]), _mm256_set_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  }
  static I bytes8(const uint8_t* buf, int64_t i) {
    return _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(buf + i)));
  }

  // A table of 16 floats in two registers: permutevar8x32 picks by the low
  // 3 bits, bit 3 (moved to the sign) chooses the register.
  struct Table {
    F lo, hi;
  };
  static Table table(const float* t16) { return {_mm256_loadu_ps(t16), _mm256_loadu_ps(t16 + 8)}; }
  static F lookup(const Table& t, I idx) {
    return _mm256_blendv_ps(_mm256_permutevar8x32_ps(t.lo, idx), _mm256_permutevar8x32_ps(t.hi, idx),
                            _mm256_castsi256_ps(_mm256_slli_epi32(idx, 28)));
  }

  static I load_i32(const int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

  static I bytes4_lanes(const uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  static I bytes2_lanes(const uint8_t* p) {
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  static I bytes1_lanes(const uint8_t* p) {
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
  }
  template <int N>
  static I srli(I v) { return _mm256_srli_epi32(v, N); }
  static F gather(const float* base, I idx) { return _mm256_i32gather_ps(base, idx, 4); }
  static F sub(F a, F b) { return _mm256_sub_ps(a, b); }

  static F to_float(I v) { return _mm256_cvtepi32_ps(v); }
  static F set1(float v) { return _mm256_set1_ps(v); }
  static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
  static F add(F a, F b) { return _mm256_add_ps(a, b); }
  static F fma(F a, F b, F c) { return _mm256_fmadd_ps(a, b, c); }
  static F zero() { return _mm256_setzero_ps(); }
  static F load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, F v) { _mm256_storeu_ps(p, v); }
  static float hsum(F v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
  }
  static bool any_nan(F v) { return _mm256_movemask_ps(_mm256_cmp_ps(v, v, _CMP_UNORD_Q)) != 0; }

  static void store_f16(uint16_t* p, F v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT));
  }
  static F round_f16(F v) { return _mm256_cvtph_ps(_mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT)); }
  static I bf16_lanes(F v) {
    const I u = _mm256_castps_si256(v);
    const I odd = _mm256_and_si256(_mm256_srli_epi32(u, 16), _mm256_set1_epi32(1));
    return _mm256_srli_epi32(_mm256_add_epi32(u, _mm256_add_epi32(odd, _mm256_set1_epi32(0x7FFF))),
                             16);
  }
  static void store_bf16(uint16_t* p, F v) {
    I r = bf16_lanes(v);
    const I nan = _mm256_castps_si256(_mm256_cmp_ps(v, v, _CMP_UNORD_Q));
    r = _mm256_blendv_epi8(r, _mm256_set1_epi32(0x7FC0), nan);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p),
                     _mm_packus_epi32(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1)));
  }
  static F round_bf16(F v) { return _mm256_castsi256_ps(_mm256_slli_epi32(bf16_lanes(v), 16)); }
};

#endif

constexpr int W = Isa::W;
using F = Isa::F;

// Decoder of one row: every product a code can give is formed once per row,
// by the reference's float32 multiplication, and each element is then the
// sum of two table entries (8-bit error codes are multiplied lane by lane).
template <int BITS>
struct RowDecoder {
  Isa::Table codes, errors;
  F err_scale;

  RowDecoder(float s, float t) {
    alignas(64) float entry[16];
    for (int j = 0; j < 16; ++j) entry[j] = static_cast<float>(j - 8) * s;
    codes = Isa::table(entry);
    if constexpr (BITS == 1 || BITS == 2 || BITS == 4) {
      // Indexed by the low 4 bits of a lane, of which only the field's own count.
      constexpr int mask = (1 << BITS) - 1;
      for (int j = 0; j < 16; ++j) {
        const int f = j & mask;
        const int value = BITS == 1 ? 2 * f - 1 : BITS == 2 ? f - 2 : f - 8;
        entry[j] = static_cast<float>(value) * t;
      }
      errors = Isa::table(entry);
    }
    err_scale = Isa::set1(t);
  }

  // Elements i .. i+W-1, i divisible by 8.
  F operator()(const CodeView& v, int64_t i) const {
    F w = Isa::lookup(codes, Isa::nibble_index(v.w4, i));
    if constexpr (BITS == 1) w = Isa::add(w, Isa::lookup(errors, Isa::bit1_index(v.err, i)));
    if constexpr (BITS == 2) w = Isa::add(w, Isa::lookup(errors, Isa::field2_index(v.err, i)));
    if constexpr (BITS == 4) w = Isa::add(w, Isa::lookup(errors, Isa::nibble_index(v.err, i)));
    if constexpr (BITS == 8) {
      w = Isa::add(w, Isa::mul(Isa::to_float(Isa::bytes8(v.err, i)), err_scale));
    }
    return w;
  }
};

// Ordered blocks (see ordered_column): 8 * W elements from an element index
// divisible by 8, decoded as 8 vectors, vector j holding element 8k + j in
// lane k.  Lane k's 4-bit codes are the 4 bytes 4k .. 4k + 3 of the block's
// codes, one dword loaded as it lies; its error codes are 2 bytes (2 bits), 4
// bytes (4 bits) or 1 byte (1 bit), widened once per block.  Each element is
// then a constant shift of its lane and a table look-up, the same two table
// entries summed as RowDecoder sums them.
constexpr int64_t kOrderBlock = 8 * W;

template <int BITS>
struct OrderedBlock {
  Isa::I codes, errors;

  OrderedBlock(const CodeView& v, int64_t i) {
    codes = Isa::bytes4_lanes(v.w4 + i / 2);
    if constexpr (BITS == 4) errors = Isa::bytes4_lanes(v.err + i / 2);
    if constexpr (BITS == 2) errors = Isa::bytes2_lanes(v.err + i / 4);
    if constexpr (BITS == 1) errors = Isa::bytes1_lanes(v.err + i / 8);
  }

  // Shifts that bring element 8k + j's code to the bottom of lane k: nibbles
  // high first within each byte, 2-bit fields and bits most significant first.
  static constexpr int nibble_shift(int j) { return 8 * (j / 2) + (j % 2 == 0 ? 4 : 0); }
  static constexpr int error_shift(int j) {
    return BITS == 4 ? nibble_shift(j) : BITS == 2 ? 8 * (j / 4) + 6 - 2 * (j % 4) : 7 - j;
  }

  template <int J>
  F value(const RowDecoder<BITS>& d) const {
    F w = Isa::lookup(d.codes, Isa::srli<nibble_shift(J)>(codes));
    if constexpr (BITS != 0) w = Isa::add(w, Isa::lookup(d.errors, Isa::srli<error_shift(J)>(errors)));
    return w;
  }
};

// f(std::integral_constant<int, J>) for J = 0 .. 7, unrolled.
template <typename Fn, int... J>
inline void each_of_eight(Fn&& f, std::integer_sequence<int, J...>) {
  (f(std::integral_constant<int, J>{}), ...);
}
template <typename Fn>
inline void each_of_eight(Fn&& f) {
  each_of_eight(f, std::make_integer_sequence<int, 8>{});
}

struct ToF32 {
  using out_t = float;
  static void store(float* p, F w) { Isa::store(p, w); }
  static void edge(const CodeView& v, int64_t row, int64_t c0, int64_t c1, float* out) {
    kernels_ref().decode_f32(v, row, c0, c1, out);
  }
};
struct ToF16 {
  using out_t = uint16_t;
  static void store(uint16_t* p, F w) {
    Isa::store_f16(p, w);
    if (Isa::any_nan(w)) {  // the reference writes NaN as sign | 0x7E00
      alignas(64) float lanes[W];
      Isa::store(lanes, w);
      for (int j = 0; j < W; ++j) p[j] = ref_half_bits(lanes[j]);
    }
  }
  static void edge(const CodeView& v, int64_t row, int64_t c0, int64_t c1, uint16_t* out) {
    kernels_ref().decode_f16(v, row, c0, c1, out);
  }
};
struct ToBF16 {
  using out_t = uint16_t;
  static void store(uint16_t* p, F w) { Isa::store_bf16(p, w); }
  static void edge(const CodeView& v, int64_t row, int64_t c0, int64_t c1, uint16_t* out) {
    kernels_ref().decode_bf16(v, row, c0, c1, out);
  }
};

template <int BITS, typename To>
void decode_span(const CodeView& v, int64_t row, int64_t c0, int64_t c1,
                 typename To::out_t* out) {
  const int64_t base = row * v.cols;
  // First element whose index is divisible by 8, and the end of whole vectors.
  int64_t a = c0 + ((8 - ((base + c0) & 7)) & 7);
  if (a > c1) a = c1;
  const int64_t b = a + (c1 - a) / W * W;
  if (a > c0) To::edge(v, row, c0, a, out);
  const RowDecoder<BITS> decode(row_scale4(v, row), row_scale2(v, row));
  for (int64_t c = a; c < b; c += W) To::store(out + (c - c0), decode(v, base + c));
  if (c1 > b) To::edge(v, row, b, c1, out + (b - c0));
}

template <typename To>
void decode_any(const CodeView& v, int64_t row, int64_t c0, int64_t c1,
                typename To::out_t* out) {
  with_error_bits(v.bits, [&](auto bits_c) {
    decode_span<decltype(bits_c)::value, To>(v, row, c0, c1, out);
  });
}

void decode_f32(const CodeView& v, int64_t row, int64_t c0, int64_t c1, float* out) {
  decode_any<ToF32>(v, row, c0, c1, out);
}
// Scattered single elements gain nothing from vectors.
void decode_at(const CodeView& v, int64_t row, const int32_t* col, int64_t n, float* out) {
  kernels_ref().decode_at(v, row, col, n, out);
}
void decode_f16(const CodeView& v, int64_t row, int64_t c0, int64_t c1, uint16_t* out) {
  decode_any<ToF16>(v, row, c0, c1, out);
}
void decode_bf16(const CodeView& v, int64_t row, int64_t c0, int64_t c1, uint16_t* out) {
  decode_any<ToBF16>(v, row, c0, c1, out);
}

template <int BITS, typename To>
void decode_ordered_span(const CodeView& v, int64_t row, typename To::out_t* out) {
  const int64_t base = row * v.cols, whole = v.cols - v.cols % kOrderBlock;
  const RowDecoder<BITS> d(row_scale4(v, row), row_scale2(v, row));
  for (int64_t c = 0; c < whole; c += kOrderBlock) {
    const OrderedBlock<BITS> block(v, base + c);
    each_of_eight([&](auto j) {
      constexpr int J = decltype(j)::value;
      To::store(out + c + J * W, block.template value<J>(d));
    });
  }
  if (whole < v.cols) decode_span<BITS, To>(v, row, whole, v.cols, out + whole);
}

// Error codes of at most 4 bits (the ordered kernels' precondition).
template <typename F4>
inline void with_ordered_bits(int bits, F4&& f) {
  switch (bits) {
    case 0: f(std::integral_constant<int, 0>{}); break;
    case 1: f(std::integral_constant<int, 1>{}); break;
    case 2: f(std::integral_constant<int, 2>{}); break;
    default: f(std::integral_constant<int, 4>{}); break;
  }
}

template <typename To>
void decode_ordered_any(const CodeView& v, int64_t row, typename To::out_t* out) {
  with_ordered_bits(v.bits, [&](auto bits_c) {
    decode_ordered_span<decltype(bits_c)::value, To>(v, row, out);
  });
}

void decode_ordered_f32(const CodeView& v, int64_t row, float* out) {
  decode_ordered_any<ToF32>(v, row, out);
}
void decode_ordered_f16(const CodeView& v, int64_t row, uint16_t* out) {
  decode_ordered_any<ToF16>(v, row, out);
}
void decode_ordered_bf16(const CodeView& v, int64_t row, uint16_t* out) {
  decode_ordered_any<ToBF16>(v, row, out);
}

void round_f16(float* v, int64_t n) {
  int64_t k = 0;
  for (; k + W <= n; k += W) Isa::store(v + k, Isa::round_f16(Isa::load(v + k)));
  if (k < n) kernels_ref().round_f16(v + k, n - k);
}
void round_bf16(float* v, int64_t n) {
  int64_t k = 0;
  for (; k + W <= n; k += W) Isa::store(v + k, Isa::round_bf16(Isa::load(v + k)));
  if (k < n) kernels_ref().round_bf16(v + k, n - k);
}

// Sum of w[k] * x[k] over a row with four independent accumulators.
inline float dot(const float* w, const float* x, int64_t n) {
  F a0 = Isa::zero(), a1 = Isa::zero(), a2 = Isa::zero(), a3 = Isa::zero();
  int64_t k = 0;
  for (; k + 4 * W <= n; k += 4 * W) {
    a0 = Isa::fma(Isa::load(w + k), Isa::load(x + k), a0);
    a1 = Isa::fma(Isa::load(w + k + W), Isa::load(x + k + W), a1);
    a2 = Isa::fma(Isa::load(w + k + 2 * W), Isa::load(x + k + 2 * W), a2);
    a3 = Isa::fma(Isa::load(w + k + 3 * W), Isa::load(x + k + 3 * W), a3);
  }
  for (; k + W <= n; k += W) a0 = Isa::fma(Isa::load(w + k), Isa::load(x + k), a0);
  float acc = Isa::hsum(Isa::add(Isa::add(a0, a1), Isa::add(a2, a3)));
  for (; k < n; ++k) acc += w[k] * x[k];
  return acc;
}

// Two rows of x against one w: each w vector is loaded once for both.
inline void dot2(const float* w, const float* x0, const float* x1, int64_t n, float* r0,
                 float* r1) {
  F a0 = Isa::zero(), a1 = Isa::zero(), b0 = Isa::zero(), b1 = Isa::zero();
  int64_t k = 0;
  for (; k + 2 * W <= n; k += 2 * W) {
    const F w0 = Isa::load(w + k), w1 = Isa::load(w + k + W);
    a0 = Isa::fma(w0, Isa::load(x0 + k), a0);
    b0 = Isa::fma(w0, Isa::load(x1 + k), b0);
    a1 = Isa::fma(w1, Isa::load(x0 + k + W), a1);
    b1 = Isa::fma(w1, Isa::load(x1 + k + W), b1);
  }
  for (; k + W <= n; k += W) {
    const F w0 = Isa::load(w + k);
    a0 = Isa::fma(w0, Isa::load(x0 + k), a0);
    b0 = Isa::fma(w0, Isa::load(x1 + k), b0);
  }
  float ra = Isa::hsum(Isa::add(a0, a1)), rb = Isa::hsum(Isa::add(b0, b1));
  for (; k < n; ++k) {
    ra += w[k] * x0[k];
    rb += w[k] * x1[k];
  }
  *r0 = ra;
  *r1 = rb;
}

void dot_rows(const float* w, const float* x, int64_t ldx, int64_t nb, int64_t n, float* out,
              int64_t out_stride) {
  int64_t b = 0;
  for (; b + 2 <= nb; b += 2) {
    dot2(w, x + b * ldx, x + (b + 1) * ldx, n, out + b * out_stride,
         out + (b + 1) * out_stride);
  }
  if (b < nb) out[b * out_stride] = dot(w, x + b * ldx, n);
}

void axpy_rows(const float* w, const float* coef, int64_t coef_stride, int64_t nb, int64_t n,
               float* y, int64_t ldy) {
  for (int64_t b = 0; b < nb; ++b) {
    const float a = coef[b * coef_stride];
    const F av = Isa::set1(a);
    float* yb = y + b * ldy;
    int64_t k = 0;
    for (; k + W <= n; k += W) Isa::store(yb + k, Isa::fma(av, Isa::load(w + k), Isa::load(yb + k)));
    for (; k < n; ++k) yb[k] += a * w[k];
  }
}

// Elements [c0, c1) of the row (through the reference) multiplied into acc.
template <int NB>
inline void edge_dot(const CodeView& v, int64_t row, int round, int64_t c0, int64_t c1,
                     const float* x, int64_t ldx, float* acc) {
  float w[2 * 16];
  kernels_ref().decode_f32(v, row, c0, c1, w);
  if (round == 1) kernels_ref().round_f16(w, c1 - c0);
  if (round == 2) kernels_ref().round_bf16(w, c1 - c0);
  for (int b = 0; b < NB; ++b) {
    for (int64_t c = c0; c < c1; ++c) acc[b] += w[c - c0] * x[b * ldx + c];
  }
}

template <int BITS, int NB, int ROUND>
void decode_dot_span(const CodeView& v, int64_t row, const float* x, int64_t ldx, float* out,
                     int64_t out_stride) {
  const int64_t cols = v.cols, base = row * cols;
  int64_t a = (8 - (base & 7)) & 7;
  if (a > cols) a = cols;
  const int64_t b = a + (cols - a) / W * W;
  float tail[NB];
  for (int j = 0; j < NB; ++j) tail[j] = 0.0f;
  edge_dot<NB>(v, row, ROUND, 0, a, x, ldx, tail);
  edge_dot<NB>(v, row, ROUND, b, cols, x, ldx, tail);
  const RowDecoder<BITS> decode(row_scale4(v, row), row_scale2(v, row));
  F acc[NB];
  for (int j = 0; j < NB; ++j) acc[j] = Isa::zero();
  for (int64_t c = a; c < b; c += W) {
    F w = decode(v, base + c);
    if constexpr (ROUND == 1) w = Isa::round_f16(w);
    if constexpr (ROUND == 2) w = Isa::round_bf16(w);
    for (int j = 0; j < NB; ++j) acc[j] = Isa::fma(w, Isa::load(x + j * ldx + c), acc[j]);
  }
  for (int j = 0; j < NB; ++j) out[j * out_stride] = Isa::hsum(acc[j]) + tail[j];
}

template <int BITS, int NB>
void decode_dot_rounded(const CodeView& v, int64_t row, int round, const float* x, int64_t ldx,
                        float* out, int64_t out_stride) {
  switch (round) {
    case 0: decode_dot_span<BITS, NB, 0>(v, row, x, ldx, out, out_stride); break;
    case 1: decode_dot_span<BITS, NB, 1>(v, row, x, ldx, out, out_stride); break;
    default: decode_dot_span<BITS, NB, 2>(v, row, x, ldx, out, out_stride); break;
  }
}

void decode_dot(const CodeView& v, int64_t row, int round, const float* x, int64_t ldx,
                int64_t nb, float* out, int64_t out_stride) {
  with_error_bits(v.bits, [&](auto bits_c) {
    constexpr int BITS = decltype(bits_c)::value;
    switch (nb) {
      case 1: decode_dot_rounded<BITS, 1>(v, row, round, x, ldx, out, out_stride); break;
      case 2: decode_dot_rounded<BITS, 2>(v, row, round, x, ldx, out, out_stride); break;
      case 3: decode_dot_rounded<BITS, 3>(v, row, round, x, ldx, out, out_stride); break;
      default: decode_dot_rounded<BITS, 4>(v, row, round, x, ldx, out, out_stride); break;
    }
  });
}

// Ordered blocks multiplied straight from registers; one activation row or
// two keep four or two sums each so that the additions do not wait on one
// another.  The columns past the last whole block are in their own places.
template <int BITS, int NB, int ROUND>
void decode_dot_ordered_span(const CodeView& v, int64_t row, const float* x, int64_t ldx,
                             float* out, int64_t out_stride) {
  constexpr int A = NB == 1 ? 4 : NB == 2 ? 2 : 1;
  const int64_t cols = v.cols, base = row * cols, whole = cols - cols % kOrderBlock;
  const RowDecoder<BITS> d(row_scale4(v, row), row_scale2(v, row));
  F acc[NB][A];
  for (int b = 0; b < NB; ++b) {
    for (int a = 0; a < A; ++a) acc[b][a] = Isa::zero();
  }
  const auto add_product = [&](F w, int64_t c, int a) {
    if constexpr (ROUND == 1) w = Isa::round_f16(w);
    if constexpr (ROUND == 2) w = Isa::round_bf16(w);
    for (int b = 0; b < NB; ++b) acc[b][a] = Isa::fma(w, Isa::load(x + b * ldx + c), acc[b][a]);
  };
  for (int64_t c = 0; c < whole; c += kOrderBlock) {
    const OrderedBlock<BITS> block(v, base + c);
    each_of_eight([&](auto j) {
      constexpr int J = decltype(j)::value;
      add_product(block.template value<J>(d), c + J * W, J % A);
    });
  }
  int64_t c = whole;
  for (; c + W <= cols; c += W) add_product(d(v, base + c), c, 0);
  float tail[NB];
  for (int b = 0; b < NB; ++b) tail[b] = 0.0f;
  edge_dot<NB>(v, row, ROUND, c, cols, x, ldx, tail);
  for (int b = 0; b < NB; ++b) {
    F sum = acc[b][0];
    for (int a = 1; a < A; ++a) sum = Isa::add(sum, acc[b][a]);
    out[b * out_stride] = Isa::hsum(sum) + tail[b];
  }
}

void decode_dot_ordered(const CodeView& v, int64_t row, int round, const float* x,
                        int64_t ldx, int64_t nb, float* out, int64_t out_stride) {
  with_ordered_bits(v.bits, [&](auto bits_c) {
    constexpr int BITS = decltype(bits_c)::value;
    const auto run = [&](auto nb_c) {
      constexpr int NB = decltype(nb_c)::value;
      switch (round) {
        case 0: decode_dot_ordered_span<BITS, NB, 0>(v, row, x, ldx, out, out_stride); break;
        case 1: decode_dot_ordered_span<BITS, NB, 1>(v, row, x, ldx, out, out_stride); break;
        default: decode_dot_ordered_span<BITS, NB, 2>(v, row, x, ldx, out, out_stride); break;
      }
    };
    switch (nb) {
      case 1: run(std::integral_constant<int, 1>{}); break;
      case 2: run(std::integral_constant<int, 2>{}); break;
      case 3: run(std::integral_constant<int, 3>{}); break;
      default: run(std::integral_constant<int, 4>{}); break;
    }
  });
}

// W outliers at a time: their columns of x gathered, the corrections formed
// lane by lane as the reference forms them; the rest through the reference.
void outlier_dot(const int32_t* col, const float* value, const float* decoded, int64_t n,
                 int round, const float* x, int64_t ldx, int64_t nb, float* out,
                 int64_t out_stride) {
  const int64_t whole = n / W * W;
  for (int64_t b = 0; b < nb; ++b) {
    const float* xb = x + b * ldx;
    F acc = Isa::zero();
    for (int64_t i = 0; i < whole; i += W) {
      F val = Isa::load(value + i), dec = Isa::load(decoded + i);
      if (round == 1) {
        val = Isa::round_f16(val);
        dec = Isa::round_f16(dec);
      } else if (round == 2) {
        val = Isa::round_bf16(val);
        dec = Isa::round_bf16(dec);
      }
      acc = Isa::fma(Isa::sub(val, dec), Isa::gather(xb, Isa::load_i32(col + i)), acc);
    }
    out[b * out_stride] += Isa::hsum(acc);
  }
  if (whole < n) {
    kernels_ref().outlier_dot(col + whole, value + whole, decoded + whole, n - whole, round, x,
                              ldx, nb, out, out_stride);
  }
}

// Eight values at a time in both variants (a group may hold an odd number of
// 16-value vectors); the gradient is read once, at memory speed.
void grad_encode_groups(const float* x, int64_t ngroups, int64_t group_size,
                        uint16_t* scale_bits, uint8_t* signs) {
  const __m256 zero = _mm256_setzero_ps();
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  for (int64_t g = 0; g < ngroups; ++g) {
    __m256d acc_lo = _mm256_setzero_pd(), acc_hi = _mm256_setzero_pd();
    for (int64_t byte = 0; byte < group_size / 8; ++byte) {
      const __m256 v = _mm256_loadu_ps(x + g * group_size + byte * 8);
      signs[g * group_size / 8 + byte] =
          static_cast<uint8_t>(_mm256_movemask_ps(_mm256_cmp_ps(v, zero, _CMP_GE_OQ)));
      const __m256 a = _mm256_and_ps(v, magnitude);
      acc_lo = _mm256_add_pd(acc_lo, _mm256_cvtps_pd(_mm256_castps256_ps128(a)));
      acc_hi = _mm256_add_pd(acc_hi, _mm256_cvtps_pd(_mm256_extractf128_ps(a, 1)));
    }
    alignas(32) double acc[8];
    _mm256_store_pd(acc, acc_lo);
    _mm256_store_pd(acc + 4, acc_hi);
    scale_bits[g] =
        ref_half_bits(static_cast<float>(sum_of_eight(acc) / static_cast<double>(group_size)));
  }
}

// Eight values per sign byte: a clear bit flips the sign of the group's
// value.  Multiplying by -1 is exactly that (the compiler emits it as such
// in the reference too, NaN included).
void grad_decode_groups(const float* scales, const uint8_t* signs, int64_t ngroups,
                        int64_t group_size, float* out) {
  const __m256i lane_bit = _mm256_set_epi32(128, 64, 32, 16, 8, 4, 2, 1);
  const __m256 sign = _mm256_set1_ps(-0.0f);
  for (int64_t g = 0; g < ngroups; ++g) {
    const __m256 corrected = _mm256_set1_ps(scales[g] * kGradDecodeCorrection);
    for (int64_t byte = 0; byte < group_size / 8; ++byte) {
      const int64_t i = g * group_size + byte * 8;
      const __m256i bits = _mm256_and_si256(_mm256_set1_epi32(signs[i / 8]), lane_bit);
      const __m256 set = _mm256_castsi256_ps(_mm256_cmpeq_epi32(bits, lane_bit));
      _mm256_storeu_ps(out + i, _mm256_xor_ps(corrected, _mm256_andnot_ps(set, sign)));
    }
  }
}

// The quantizer's rounding written out here (no shared inline function may
// be instantiated in this file): clamp, then 1.5 * 2^23 added and taken
// away rounds to nearest even, and the sign of zero is kept.
void code_f32(const float* __restrict x, int64_t n, float s, int lim, float lo, float hi,
              int8_t* __restrict q, float* __restrict err) {
  const float l = static_cast<float>(lim);
  const float magic = 12582912.0f;
  if (err) {
    for (int64_t k = 0; k < n; ++k) {
      float w = x[k] > lo ? x[k] : lo;
      w = w < hi ? w : hi;
      float v = w / s;
      v = v < l ? v : l;
      v = v > -l ? v : -l;
      const float r = __builtin_copysignf((v + magic) - magic, v);
      q[k] = static_cast<int8_t>(r);
      err[k] = w - r * s;
    }
  } else {
    for (int64_t k = 0; k < n; ++k) {
      float w = x[k] > lo ? x[k] : lo;
      w = w < hi ? w : hi;
      float v = w / s;
      v = v < l ? v : l;
      v = v > -l ? v : -l;
      q[k] = static_cast<int8_t>(__builtin_copysignf((v + magic) - magic, v));
    }
  }
}

// The streaming step a vector at a time between the scalar edges of each
// group: from a byte boundary on, the W sign bits of a vector are W/8 whole
// bytes, turned into a lane mask that picks +step or -step.
bool grad_step(float* w, int64_t e0, int64_t n, const uint8_t* signs, const float* step,
               int64_t group_size, float decay, bool decayed) {
  const F decay_v = Isa::set1(decay);
#if defined(NORAX_ISA_AVX512)
  __mmask16 bad = 0;
#else
  const __m256i lane_bit = _mm256_set_epi32(128, 64, 32, 16, 8, 4, 2, 1);
  __m256 bad = _mm256_setzero_ps();
#endif
  bool finite = true;
  const int64_t e1 = e0 + n, g0 = e0 / group_size;
  for (int64_t e = e0; e < e1;) {
    const int64_t g = e / group_size;
    const int64_t group_end = (g + 1) * group_size;
    const int64_t span_end = group_end < e1 ? group_end : e1;
    const float p = step[g - g0];
    const int64_t aligned = (e + 7) & ~int64_t(7);
    const int64_t head = aligned < span_end ? aligned : span_end;
    if (head > e) {
      finite = kernels_ref().grad_step(w + (e - e0), e, head - e, signs, step + (g - g0),
                                       group_size, decay, decayed) && finite;
      e = head;
    }
    const F plus = Isa::set1(p), minus = Isa::set1(-p);
    for (; e + W <= span_end; e += W) {
      F x = Isa::load(w + (e - e0));
      if (decayed) x = Isa::mul(x, decay_v);
#if defined(NORAX_ISA_AVX512)
      x = _mm512_sub_ps(x, _mm512_mask_blend_ps(load_u16(signs + e / 8), minus, plus));
      bad |= _mm512_cmp_ps_mask(_mm512_sub_ps(x, x), _mm512_setzero_ps(), _CMP_NEQ_UQ);
#else
      const __m256i bits = _mm256_and_si256(_mm256_set1_epi32(signs[e / 8]), lane_bit);
      const __m256 set = _mm256_castsi256_ps(_mm256_cmpeq_epi32(bits, lane_bit));
      x = _mm256_sub_ps(x, _mm256_blendv_ps(minus, plus, set));
      bad = _mm256_or_ps(bad, _mm256_cmp_ps(_mm256_sub_ps(x, x), _mm256_setzero_ps(), _CMP_NEQ_UQ));
#endif
      Isa::store(w + (e - e0), x);
    }
    if (span_end > e) {
      finite = kernels_ref().grad_step(w + (e - e0), e, span_end - e, signs, step + (g - g0),
                                       group_size, decay, decayed) && finite;
      e = span_end;
    }
  }
#if defined(NORAX_ISA_AVX512)
  return finite && bad == 0;
#else
  return finite && _mm256_movemask_ps(bad) == 0;
#endif
}

}  // namespace

const Kernels& NORAX_KERNELS_FN() {
  static const Kernels k{NORAX_KERNELS_NAME, decode_f32, decode_at, decode_f16, decode_bf16, round_f16,
                         round_bf16, dot_rows, axpy_rows, decode_dot, kOrderBlock,
                         decode_ordered_f32, decode_ordered_f16, decode_ordered_bf16,
                         decode_dot_ordered, outlier_dot, grad_encode_groups,
                         grad_decode_groups, code_f32, grad_step, sign_condition,
                         stream_step, lazy_tile, row_moments};
  return k;
}

}  // namespace cpu
}  // namespace kvq
}  // namespace norax
