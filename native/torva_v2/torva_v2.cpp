// libtorva_v2: our stand-in for the outside native TORVA step library.
//
// A host library over plain float32 buffers: the optimizer hands it CPU
// memory only.  It runs the same per-group rule as the extension
// (optim/torva_rule.h), on the state record laid out there, with the
// learning rate, decay, streak boost and snr floor of its configuration
// block.  Every function checks its pointers, sizes and the block's tag
// first and returns nonzero, with nothing written, when one is wrong.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "optim/torva_rule.h"

#define TORVA_V2_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace norax::optim;

constexpr uint32_t kConfigTag = 0x32565654u;  // "TVV2"
constexpr int kGroupSize = 128;
constexpr int64_t kHookGroupSize = 4096;
constexpr int64_t kGroupsPerThread = 1024;

enum Status : int { kOk = 0, kNullPointer = 1, kBadSize = 2, kBadConfig = 3 };

struct Config {
  uint32_t tag;
  float lr;
  float weight_decay;
  float streak_boost;
  float snr_floor;
  float reserved;  // the fifth float of torva_v2_init, kept but unused
};

int64_t groups_of(int64_t n, int64_t group_size) { return (n + group_size - 1) / group_size; }

// Runs body(first, last) over [0, count) on up to the machine's threads (or
// OMP_NUM_THREADS when set), in chunks of at least kGroupsPerThread.
template <typename Body>
void for_groups(int64_t count, Body body) {
  int64_t threads = std::max(1u, std::thread::hardware_concurrency());
  if (const char* env = std::getenv("OMP_NUM_THREADS")) {
    const long wanted = std::strtol(env, nullptr, 10);
    if (wanted > 0) threads = std::min<int64_t>(threads, wanted);
  }
  threads = std::max<int64_t>(1, std::min(threads, count / kGroupsPerThread));
  if (threads == 1) {
    body(0, count);
    return;
  }
  std::vector<std::thread> pool;
  const int64_t chunk = (count + threads - 1) / threads;
  for (int64_t t = 1; t < threads; ++t) {
    const int64_t first = t * chunk, last = std::min(count, first + chunk);
    if (first < last) pool.emplace_back(body, first, last);
  }
  body(0, std::min(count, chunk));
  for (std::thread& th : pool) th.join();
}

}  // namespace

TORVA_V2_EXPORT int torva_v2_init(void* config, float lr, float weight_decay, float streak_boost,
                                  float snr_floor, float reserved, void*) {
  if (config == nullptr) return kNullPointer;
  *static_cast<Config*>(config) = {kConfigTag, lr, weight_decay, streak_boost, snr_floor, reserved};
  return kOk;
}

TORVA_V2_EXPORT int torva_v2_init_states(void* state, int n_groups, void*) {
  if (n_groups < 0) return kBadSize;
  if (state == nullptr && n_groups > 0) return kNullPointer;
  const StateArrays a(state, n_groups);
  for (int64_t g = 0; g < n_groups; ++g) a.store(g, kInitialGroupState);
  return kOk;
}

TORVA_V2_EXPORT int torva_v2_step(void* param, void* grad, void* state, void* config, float,
                                  int n, int n_groups, void*) {
  if (config == nullptr) return kNullPointer;
  const Config& cfg = *static_cast<const Config*>(config);
  if (cfg.tag != kConfigTag) return kBadConfig;
  if (n < 0 || n_groups != groups_of(n, kGroupSize)) return kBadSize;
  if (n > 0 && (param == nullptr || grad == nullptr || state == nullptr)) return kNullPointer;
  const Coeffs c = make_coeffs(cfg.lr, cfg.weight_decay, cfg.streak_boost, cfg.snr_floor);
  float* p = static_cast<float*>(param);
  const float* g = static_cast<const float*>(grad);
  const GroupArrays a = StateArrays(state, n_groups).in_place();
  for_groups(n_groups, [&](int64_t first, int64_t last) {
    step_groups_f32(p, g, n, kGroupSize, first, last, a, c);
  });
  return kOk;
}

TORVA_V2_EXPORT int torva_v2_decompress_grad(void* scales, void* packed_signs, void* out, int n,
                                             int n_groups, void*) {
  if (n < 0 || n_groups != groups_of(n, kHookGroupSize)) return kBadSize;
  if (n > 0 && (scales == nullptr || packed_signs == nullptr || out == nullptr))
    return kNullPointer;
  const uint16_t* s = static_cast<const uint16_t*>(scales);
  const uint8_t* b = static_cast<const uint8_t*>(packed_signs);
  float* o = static_cast<float*>(out);
  for (int64_t k = 0; k < n; ++k) o[k] = hook_value(s, b, k, kHookGroupSize);
  return kOk;
}

TORVA_V2_EXPORT int torva_v2_config_size(void) { return static_cast<int>(sizeof(Config)); }

TORVA_V2_EXPORT int torva_v2_state_size(void) { return kStateBytesPerGroup; }

TORVA_V2_EXPORT int torva_v2_group_size(void) { return kGroupSize; }

#ifndef TORVA_V2_OMIT_BYTES_PER_PARAM
TORVA_V2_EXPORT float torva_v2_bytes_per_param(void) {
  return static_cast<float>(kStateBytesPerGroup) / kGroupSize;
}
#endif
