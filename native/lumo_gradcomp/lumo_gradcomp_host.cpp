// Host build of liblumo_gradcomp: the CUDA build's passes (sign words, radix
// histograms, segment counts, scan, segment writes) run as plain loops over
// host memory, through the same per-value code.  Built for the tests.

#include <cstdlib>

#include "lumo_gradcomp.h"

namespace lumo_gradcomp {

bool allocate(Storage& storage, int64_t n) {
  storage.signs = static_cast<uint32_t*>(std::calloc(static_cast<size_t>(words_for(n)), sizeof(uint32_t)));
  storage.segments = static_cast<Segment*>(std::malloc(static_cast<size_t>(segments_for(n)) * sizeof(Segment)));
  storage.scratch = static_cast<Scratch*>(std::malloc(sizeof(Scratch)));
  if (storage.signs == nullptr || storage.segments == nullptr || storage.scratch == nullptr) {
    release(storage);
    return false;
  }
  return true;
}

void release(Storage& storage) {
  std::free(storage.signs);
  std::free(storage.segments);
  std::free(storage.scratch);
  storage = Storage{};
}

namespace {

// The k-th largest magnitude key of grad[0, n) (k >= 1), and in *ties how
// many entries equal to it the selection keeps.
uint32_t select_threshold(const float* grad, int64_t n, int64_t k, uint32_t* histogram,
                          int64_t* ties) {
  uint32_t prefix = 0;
  uint32_t mask = 0;
  int64_t rank = k;
  for (const int shift : kRadixShifts) {
    for (int d = 0; d < kRadixBuckets; ++d) histogram[d] = 0;
    for (int64_t i = 0; i < n; ++i) {
      const uint32_t key = magnitude_key(grad[i]);
      if ((key & mask) == prefix) ++histogram[radix_digit(key, shift)];
    }
    prefix |= pick_digit(histogram, &rank) << shift;
    mask |= uint32_t{kRadixBuckets - 1} << shift;
  }
  *ties = rank;
  return prefix;
}

}  // namespace

int compress(const Storage& storage, const float* grad, int64_t n, int64_t k, bool compare,
             float* vals, int32_t* idx, int64_t* matches) {
  if (k > 0) {
    int64_t ties = 0;
    const uint32_t threshold = select_threshold(grad, n, k, storage.scratch->histogram, &ties);
    const int64_t segments = segments_for(n);
    for (int64_t s = 0; s < segments; ++s) {
      storage.segments[s] = count_segment(grad, s, n, threshold);
    }
    int64_t offset = 0;
    int64_t equal_before = 0;
    for (int64_t s = 0; s < segments; ++s) {
      scan_segment(&storage.segments[s], &offset, &equal_before, ties);
    }
    for (int64_t s = 0; s < segments; ++s) {
      write_segment(grad, s, n, threshold, ties, storage.segments[s], vals, idx);
    }
  }
  int64_t same = 0;
  for (int64_t w = 0; w < words_for(n); ++w) {
    const uint32_t word = sign_word(grad, w, n);
    if (compare) same += matching_signs(word, storage.signs[w], w, n);
    storage.signs[w] = word;
  }
  *matches = same;
  return kOk;
}

int decompress(const Storage&, const float* vals, const int32_t* idx, int64_t count, float* out,
               int64_t n) {
  for (int64_t j = 0; j < count; ++j) {
    if (!index_in_range(idx[j], n)) return kBadIndex;
  }
  for (int64_t j = 0; j < count; ++j) out[idx[j]] = vals[j];
  return kOk;
}

}  // namespace lumo_gradcomp
