// Per-value math of the sparse gradient compressor, and the return codes of
// the library.
//
// Torch-free and __host__ __device__: the CUDA kernels and the host build
// compose these same functions, so the host tests check what the GPU runs.
//
// Selection keeps the k entries of largest |g|, NaN above every number, ties
// to the lower index, and lists them in ascending index order.  The order of
// magnitudes is the unsigned order of the bits with the sign cleared
// (magnitude_key), so a radix select over those keys finds the k-th largest
// key T; then every entry above T is kept, and of the entries equal to T the
// first `ties` in index order.  The flat gradient is cut into segments of
// kSegment entries: each segment counts its entries above and at T, a scan
// turns the counts into the segment's output offset and the number of
// entries at T before it, and each segment then writes its own picks.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__CUDACC__)
#define LUMO_GRADCOMP_HD __host__ __device__ __forceinline__
#else
#define LUMO_GRADCOMP_HD inline
#endif

namespace lumo_gradcomp {

// Return codes of compress and decompress: 0 is success, failures negative.
enum Status : int {
  kOk = 0,
  kNullHandle = -1,
  kWrongSize = -2,       // an element count other than the handle's n
  kNegativeCount = -3,   // decompress: count < 0
  kNullPointer = -4,     // a null buffer that the call would read or write
  kBadIndex = -5,        // decompress: an index outside [0, n)
  kNotDeviceMemory = -6, // CUDA build: a buffer that is not memory of the handle's device
  kDeviceError = -7,     // CUDA build: a runtime call failed
};

constexpr double kLumo = 1.618033988749895;  // the golden ratio as a double
constexpr int kSegment = 64;                 // entries per selection segment
constexpr int kSignBits = 32;                // sign bits per stored word
constexpr int kRadixBits = 8;
constexpr int kRadixBuckets = 1 << kRadixBits;

// ---- scalar rules (host side of both builds) ------------------------------

// Entries the caller's buffers must hold: floor(n * r / 100 * 2) in double,
// in that order, from the float32 rate, at most n.
inline int64_t capacity(int n, float base_rate) {
  const double c = std::floor(static_cast<double>(n) * static_cast<double>(base_rate) / 100.0 * 2.0);
  return c < static_cast<double>(n) ? static_cast<int64_t>(c) : int64_t{n};
}

// base_rate * LUMO^(stability - 0.5), as the module's lumo_adaptive_rate.
inline double adaptive_rate(float base_rate, double stability) {
  return static_cast<double>(base_rate) * std::pow(kLumo, stability - 0.5);
}

// floor(n * rate / 100), at most the capacity.
inline int64_t selected_count(int n, double rate, int64_t capacity) {
  const double k = std::floor(static_cast<double>(n) * rate / 100.0);
  return k < static_cast<double>(capacity) ? static_cast<int64_t>(k) : capacity;
}

// ---- per value -----------------------------------------------------------

LUMO_GRADCOMP_HD uint32_t magnitude_key(float g) {
  uint32_t bits;
  memcpy(&bits, &g, sizeof bits);
  return bits & 0x7fffffffu;
}

// 1 for g >= 0 (so -0.0 gives 1 and NaN gives 0).
LUMO_GRADCOMP_HD uint32_t sign_bit(float g) { return g >= 0.0f ? 1u : 0u; }

LUMO_GRADCOMP_HD int64_t words_for(int64_t n) { return (n + kSignBits - 1) / kSignBits; }
LUMO_GRADCOMP_HD int64_t segments_for(int64_t n) { return (n + kSegment - 1) / kSegment; }

// Sign bits of entries 32w .. 32w+31 (those below n), least significant first.
LUMO_GRADCOMP_HD uint32_t sign_word(const float* g, int64_t w, int64_t n) {
  const int64_t begin = w * kSignBits;
  const int64_t len = n - begin < kSignBits ? n - begin : kSignBits;
  uint32_t word = 0;
  for (int64_t i = 0; i < len; ++i) word |= sign_bit(g[begin + i]) << i;
  return word;
}

// Positions of word w whose sign bit is the same in both words.
LUMO_GRADCOMP_HD int matching_signs(uint32_t now, uint32_t before, int64_t w, int64_t n) {
  const int64_t len = n - w * kSignBits < kSignBits ? n - w * kSignBits : kSignBits;
  uint32_t same = ~(now ^ before);
  if (len < kSignBits) same &= (1u << len) - 1u;
  int count = 0;
  for (; same != 0; same &= same - 1u) ++count;
  return count;
}

// ---- radix select of the k-th largest key ---------------------------------

LUMO_GRADCOMP_HD uint32_t radix_digit(uint32_t key, int shift) {
  return (key >> shift) & (kRadixBuckets - 1);
}

// Shifts of the passes: keys have 31 bits, taken 8 at a time from the top.
constexpr int kRadixShifts[4] = {24, 16, 8, 0};

// One pass: `histogram` counts, by digit, the keys that agree with the
// prefix chosen so far; `*rank` is the rank (1 = largest) of the wanted key
// among those.  Returns the wanted key's digit and leaves its rank among
// the keys that also share that digit.
inline uint32_t pick_digit(const uint32_t* histogram, int64_t* rank) {
  for (int d = kRadixBuckets - 1; d > 0; --d) {
    if (*rank <= histogram[d]) return static_cast<uint32_t>(d);
    *rank -= histogram[d];
  }
  return 0;
}

// ---- segments -------------------------------------------------------------

// Before the scan: entries of the segment above and at the threshold key.
// After it: the segment's first output position and the number of entries
// at the threshold in all earlier segments.
struct Segment {
  int32_t first;
  int32_t second;
};

LUMO_GRADCOMP_HD Segment count_segment(const float* g, int64_t s, int64_t n, uint32_t threshold) {
  const int64_t begin = s * kSegment;
  const int64_t end = n - begin < kSegment ? n : begin + kSegment;
  Segment c{0, 0};
  for (int64_t i = begin; i < end; ++i) {
    const uint32_t key = magnitude_key(g[i]);
    c.first += key > threshold;
    c.second += key == threshold;
  }
  return c;
}

// Entries at the threshold that a segment keeps, given how many earlier
// segments hold and how many the selection takes in all.
LUMO_GRADCOMP_HD int64_t ties_kept(int64_t ties, int64_t equal_before, int64_t equal) {
  const int64_t left = ties - equal_before;
  return left <= 0 ? 0 : (left < equal ? left : equal);
}

// Replaces a segment's counts by its offset and ties-before, advancing both
// running totals past it.
LUMO_GRADCOMP_HD void scan_segment(Segment* seg, int64_t* offset, int64_t* equal_before,
                                   int64_t ties) {
  const Segment counts = *seg;
  seg->first = static_cast<int32_t>(*offset);
  seg->second = static_cast<int32_t>(*equal_before);
  *offset += counts.first + ties_kept(ties, *equal_before, counts.second);
  *equal_before += counts.second;
}

// Writes the segment's picks, in index order, from its scanned offset.
LUMO_GRADCOMP_HD void write_segment(const float* g, int64_t s, int64_t n, uint32_t threshold,
                                    int64_t ties, Segment scanned, float* vals, int32_t* idx) {
  const int64_t begin = s * kSegment;
  const int64_t end = n - begin < kSegment ? n : begin + kSegment;
  int64_t out = scanned.first;
  int64_t ties_left = ties - scanned.second;
  for (int64_t i = begin; i < end; ++i) {
    const uint32_t key = magnitude_key(g[i]);
    const bool tie = key == threshold && ties_left > 0;
    if (key > threshold || tie) {
      vals[out] = g[i];
      idx[out] = static_cast<int32_t>(i);
      ++out;
      ties_left -= tie;
    }
  }
}

LUMO_GRADCOMP_HD bool index_in_range(int32_t i, int64_t n) { return i >= 0 && i < n; }

}  // namespace lumo_gradcomp
