// Width-generic access to the error-code fields of the flat KVQ layout.
//
// The error term is stored at 1, 2, 4 or 8 bits per element; 4-bit weight
// codes use the 4-bit rule.  Field k of a byte (k = 0 for the element that
// comes first) sits at shift 8 - bits*(k+1), so the first element is always
// in the most significant position.  Torch-free, like layout.h.
#pragma once

#include <cstdint>

#include "kvq/layout.h"

namespace norax {
namespace kvq {

NORAX_HD bool valid_error_bits(int64_t bits) {
  return bits == 1 || bits == 2 || bits == 4 || bits == 8;
}
NORAX_HD int fields_per_byte(int bits) { return 8 / bits; }
NORAX_HD int field_shift(int bits, int k) { return 8 - bits * (k + 1); }

// Stored field of code e (|e| <= error_max_val(bits)): e + 8 at 4 bits,
// e + 2 at 2 bits, the byte of e at 8 bits, and at 1 bit only whether e > 0.
NORAX_HD uint8_t code_field(int e, int bits) {
  if (bits == 8) return static_cast<uint8_t>(static_cast<int8_t>(e));
  if (bits == 1) return e > 0 ? 1 : 0;
  return static_cast<uint8_t>(e + error_max_val(bits) + 1);
}

// Value of a stored field: the inverse of code_field (1-bit fields give +-1).
NORAX_HD int field_value(unsigned field, int bits) {
  if (bits == 8) return static_cast<int8_t>(static_cast<uint8_t>(field));
  if (bits == 1) return 2 * static_cast<int>(field) - 1;
  return static_cast<int>(field) - (error_max_val(bits) + 1);
}

// Field of flat element i in a buffer of `bits`-bit fields.
NORAX_HD unsigned field_at(const uint8_t* buf, int64_t i, int bits) {
  if (bits == 8) return buf[i];
  const int per = 8 / bits;
  return (buf[i / per] >> field_shift(bits, static_cast<int>(i % per))) & ((1u << bits) - 1u);
}

// Writes consecutive fields from a byte boundary on.  Each byte is written
// whole, so a writer owns every byte it touches; finish() completes a partly
// filled last byte with the given fill field.
struct FieldWriter {
  uint8_t* out;
  int bits;
  int fill = 0;
  uint8_t cur = 0;

  FieldWriter(uint8_t* out_, int bits_) : out(out_), bits(bits_) {}

  void put(uint8_t field) {
    if (bits == 8) {
      *out++ = field;
      return;
    }
    cur = static_cast<uint8_t>(cur | (field << field_shift(bits, fill)));
    if (++fill == 8 / bits) {
      *out++ = cur;
      cur = 0;
      fill = 0;
    }
  }
  void finish(uint8_t fill_field) {
    while (fill != 0) put(fill_field);
  }
};

}  // namespace kvq
}  // namespace norax
