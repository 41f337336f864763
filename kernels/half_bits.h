// The half conversions live with the other format headers, in
// csrc/kvq/half_bits.h; the kernel sources include them by this name.
#pragma once

#include "kvq/half_bits.h"
