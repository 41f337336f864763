// Packing of signed codes into the flat KVQ layout for any code width: whole
// bytes from a buffer of codes, and a sequential writer.
//
// Writers that encode element after element (the row-range encoder and the
// locked-scale store) emit whole bytes from a byte boundary on, so each
// parallel task owns every byte it touches.  Torch-free, like layout.h.
#pragma once

#include <cstdint>

#include "kvq/layout.h"

namespace norax {
namespace kvq {

// Packs nbytes whole bytes of `BITS`-bit codes from signed codes q.
template <int BITS>
inline void pack_whole_bytes(const int8_t* q, int64_t nbytes, uint8_t* out) {
  constexpr int per = 8 / BITS;
  for (int64_t j = 0; j < nbytes; ++j) {
    unsigned byte = 0;
    for (int k = 0; k < per; ++k) {
      byte |= static_cast<unsigned>(flat_field(q[j * per + k], BITS) & ((1 << BITS) - 1))
              << flat_shift(k, BITS);
    }
    out[j] = static_cast<uint8_t>(byte);
  }
}

// The same for a width known only at run time (1, 2, 4 or 8).
inline void pack_whole_bytes(int bits, const int8_t* q, int64_t nbytes, uint8_t* out) {
  switch (bits) {
    case 1: pack_whole_bytes<1>(q, nbytes, out); break;
    case 2: pack_whole_bytes<2>(q, nbytes, out); break;
    case 4: pack_whole_bytes<4>(q, nbytes, out); break;
    default: pack_whole_bytes<8>(q, nbytes, out); break;
  }
}

// Fewest rows (1, 2, 4 or 8) of `cols` codes that fill whole bytes of both
// the 4-bit codes and `bits`-bit error codes: bands of a multiple of it, from
// row 0, start on a byte of every buffer and share no byte.
inline int64_t whole_byte_rows(int64_t cols, int bits) {
  const int64_t per = codes_per_byte(bits) > 2 ? codes_per_byte(bits) : 2;
  int64_t rows = 1;
  while ((rows * cols) % per != 0) rows *= 2;
  return rows;
}

struct FieldWriter {
  uint8_t* out;
  int bits;
  int fill = 0;
  uint8_t cur = 0;

  FieldWriter(uint8_t* out_, int bits_) : out(out_), bits(bits_) {}

  // Appends raw field bits; a byte is written once its last field is in.
  void put_field(uint8_t field) {
    cur = static_cast<uint8_t>(cur | (field << flat_shift(fill, bits)));
    if (++fill == codes_per_byte(bits)) {
      *out++ = cur;
      cur = 0;
      fill = 0;
    }
  }
  // Appends the stored field of signed code q (flat_field).
  void put(int q) { put_field(static_cast<uint8_t>(flat_field(q, bits))); }
  // Appends n codes; whole bytes in the middle are packed in one pass.
  void put_run(const int8_t* q, int64_t n) {
    int64_t k = 0;
    while (k < n && fill != 0) put(q[k++]);
    const int per = codes_per_byte(bits);
    const int64_t nbytes = (n - k) / per;
    pack_whole_bytes(bits, q + k, nbytes, out);
    out += nbytes;
    k += nbytes * per;
    while (k < n) put(q[k++]);
  }
  // Completes a partly filled last byte with raw field bits `fill_field`.
  void finish(uint8_t fill_field) {
    while (fill != 0) put_field(fill_field);
  }
};

}  // namespace kvq
}  // namespace norax
