// The protobuf wire format, as far as the trace needs it: varints, fixed
// 64-bit values and length-delimited fields (nested messages, bytes), each
// written straight into a buffer with room made by the caller. A nested
// message's length is given one byte ahead and widened in place in the rare
// case that its contents reach 128 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Everything here is the library's own: addressed directly, never through
// the GOT.
#pragma GCC visibility push(hidden)
namespace m3dtools::protobuf {

// Fixed-width values are little-endian on the wire, as in memory here.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

enum Wire : std::uint32_t { varint = 0, fixed64 = 1, delimited = 2 };

// ceil(bits / 7) as (bits + 6) * 37 / 256, exact for up to 64 bits.
constexpr std::size_t varint_size(std::uint64_t value) {
  return std::size_t(unsigned(70 - __builtin_clzll(value | 1)) * 37 >> 8);
}
constexpr std::size_t tag_size(std::uint32_t field) { return varint_size(std::uint64_t(field) << 3); }

// By a value's highest bit: its varint's size, and the continuation bits
// of its bytes but the last, for the values of up to 56 bits.
struct VarintLayout {
  std::uint64_t continuation;
  std::uint64_t size;
};
inline constexpr struct VarintLayouts {
  VarintLayout of[64];
  constexpr VarintLayouts() : of() {
    for (int bit = 0; bit < 64; ++bit) {
      const std::uint64_t size = varint_size(1ull << bit);
      of[bit] = {size < 2 || size > 8 ? 0 : 0x8080808080808080ull >> (8 * (9 - size)), size};
    }
  }
} kVarintLayouts;

// A value of up to 56 bits, written as eight bytes at once: each 7 bits to
// a byte of its own, halving the groups three times (28, 14, 7 bits); each
// step moves a group's upper half up by adding a multiple of it. The
// buffer always has room past a packet for the bytes beyond the varint.
inline std::uint8_t* put_varint_wide(std::uint8_t* p, std::uint64_t value) {
  if (value >> 56) [[unlikely]] {
    while (value >= 0x80) {
      *p++ = std::uint8_t(value | 0x80);
      value >>= 7;
    }
    *p++ = std::uint8_t(value);
    return p;
  }
  std::uint64_t bytes = value, upper = bytes & 0x00fffffff0000000;
  bytes += (upper << 4) - upper;  // 28-bit halves 32 bits apart
  upper = bytes & 0x0fffc0000fffc000;
  bytes += upper * 3;                   // 14 bits in each 16
  bytes += bytes & 0x3f803f803f803f80;  // 7 bits in each byte
  const VarintLayout& layout = kVarintLayouts.of[63 - __builtin_clzll(value | 1)];
  bytes |= layout.continuation;
  std::memcpy(p, &bytes, 8);
  return p + layout.size;
}

inline std::uint8_t* put_varint(std::uint8_t* p, std::uint64_t value) {
  if (value < 0x80) {  // most values: tags, ids, small numbers
    *p = std::uint8_t(value);
    return p + 1;
  }
  if (value < 0x4000) {
    p[0] = std::uint8_t(value | 0x80);
    p[1] = std::uint8_t(value >> 7);
    return p + 2;
  }
  return put_varint_wide(p, value);  // times, addresses
}
inline std::uint8_t* put_tag(std::uint8_t* p, std::uint32_t field, Wire wire) {
  return put_varint(p, std::uint64_t(field) << 3 | wire);
}
inline std::uint8_t* put_uint(std::uint8_t* p, std::uint32_t field, std::uint64_t value) {
  return put_varint(put_tag(p, field, varint), value);
}
// int64 fields take the two's complement as a varint (ten bytes when negative).
inline std::uint8_t* put_int(std::uint8_t* p, std::uint32_t field, std::int64_t value) {
  return put_uint(p, field, std::uint64_t(value));
}
inline std::uint8_t* put_fixed64(std::uint8_t* p, std::uint32_t field, std::uint64_t value) {
  p = put_tag(p, field, fixed64);
  std::memcpy(p, &value, 8);
  return p + 8;
}
inline std::uint8_t* put_bytes(std::uint8_t* p, std::uint32_t field, const void* data, std::size_t size) {
  p = put_varint(put_tag(p, field, delimited), size);
  std::memcpy(p, data, size);
  return p + size;
}

// A nested message: begin() writes its tag and keeps a byte for its length,
// returning where its contents start; end() writes the length and returns
// the end of the message (moved on when the length took more than a byte).
inline std::uint8_t* begin(std::uint8_t* p, std::uint32_t field) { return put_tag(p, field, delimited) + 1; }
[[gnu::noinline]] inline std::uint8_t* widen(std::uint8_t* contents, std::uint8_t* p) {
  std::size_t size = std::size_t(p - contents);
  std::size_t wider = varint_size(size) - 1;
  std::memmove(contents + wider, contents, size);
  put_varint(contents - 1, size);
  return p + wider;
}
[[gnu::always_inline]] inline std::uint8_t* end(std::uint8_t* contents, std::uint8_t* p) {
  std::size_t size = std::size_t(p - contents);
  if (size < 0x80) [[likely]] {
    contents[-1] = std::uint8_t(size);
    return p;
  }
  return widen(contents, p);
}
// A nested message's bytes beyond its contents: tag and length.
constexpr std::size_t framing(std::uint32_t field, std::size_t size) { return tag_size(field) + varint_size(size); }

}  // namespace m3dtools::protobuf
#pragma GCC visibility pop
