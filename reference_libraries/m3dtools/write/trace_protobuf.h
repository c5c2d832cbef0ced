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

constexpr std::size_t varint_size(std::uint64_t value) {
  return 1 + std::size_t(63 - __builtin_clzll(value | 1)) / 7;
}
constexpr std::size_t tag_size(std::uint32_t field) { return varint_size(std::uint64_t(field) << 3); }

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
  if (value < 1ull << 56) {
    // Up to eight bytes at once (times, addresses): each 7 bits to a byte
    // of its own, the continuation bit on every byte but the last.
    std::uint64_t bytes = (value & 0x7f) | (value << 1 & 0x7f00) | (value << 2 & 0x7f0000) |
                          (value << 3 & 0x7f000000) | (value << 4 & 0x7f00000000) | (value << 5 & 0x7f0000000000) |
                          (value << 6 & 0x7f000000000000) | (value << 7 & 0x7f00000000000000);
    std::size_t size = varint_size(value);
    bytes |= 0x8080808080808080ull & ((1ull << (8 * (size - 1))) - 1);
    std::memcpy(p, &bytes, 8);  // the buffer always has room past a packet
    return p + size;
  }
  while (value >= 0x80) {
    *p++ = std::uint8_t(value | 0x80);
    value >>= 7;
  }
  *p++ = std::uint8_t(value);
  return p;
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
inline std::uint8_t* end(std::uint8_t* contents, std::uint8_t* p) {
  std::size_t size = std::size_t(p - contents);
  if (size < 0x80) {
    contents[-1] = std::uint8_t(size);
    return p;
  }
  std::size_t wider = varint_size(size) - 1;
  std::memmove(contents + wider, contents, size);
  put_varint(contents - 1, size);
  return p + wider;
}
// A nested message's bytes beyond its contents: tag and length.
constexpr std::size_t framing(std::uint32_t field, std::size_t size) { return tag_size(field) + varint_size(size); }

}  // namespace m3dtools::protobuf
#pragma GCC visibility pop
