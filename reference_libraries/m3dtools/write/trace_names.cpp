/*
 * Interns names by pointer and kind: a dense array holds the entries, and an open-addressed slot
 * table holds their indexes plus one. A look-up that misses lands in add, which makes room in
 * both, prepares the bytes in the current form and only then links the entry. Entries are not
 * removed singly, so probing needs no tombstones.
 */
#include "trace_names.h"

#include <cstdlib>
#include <cstring>

#include "profiler_json.h"
#include "profiler_utf8.h"

namespace m3dtools {

std::size_t clean_utf8(char* out, const char* text) {
  const auto* c = reinterpret_cast<const unsigned char*>(text);
  std::size_t size = std::strlen(text), at = 0, n = 0;
  while (at < size) {
    std::size_t length = utf8_length(c + at, size - at);
    const char* bytes = text + at;
    std::size_t written = length;
    // One bad byte in becomes three out: "a", 0xff, "b" gives 5 bytes, so the limit is checked
    // against the output.
    if (length == 0) bytes = "\xef\xbf\xbd", written = 3, length = 1;  // U+FFFD
    if (n + written > kTraceNameMax) break;
    std::memcpy(out + n, bytes, written);
    n += written, at += length;
  }
  return n;
}

TraceNames::~TraceNames() {
  // Text equal to the key is the caller's memory and must not be freed.
  for (std::uint32_t i = 0; i < count_; ++i)
    if (names_[i].text != names_[i].key) std::free(const_cast<char*>(names_[i].text));
  std::free(names_);
  std::free(slots_);
}

bool TraceNames::grow() {
  std::uint32_t capacity = capacity_ ? capacity_ * 2 : 256;
  auto* slots = static_cast<std::uint32_t*>(std::calloc(capacity, sizeof(std::uint32_t)));
  if (!slots) return false;
  for (std::uint32_t i = 0; i < count_; ++i) {
    // The mask has changed, so each entry is placed anew; indexes into names_ stay valid.
    std::uint32_t slot = hash(names_[i].key, names_[i].kind) & (capacity - 1);
    while (slots[slot]) slot = (slot + 1) & (capacity - 1);
    slots[slot] = i + 1;
  }
  std::free(slots_);
  slots_ = slots, capacity_ = capacity;
  return true;
}

std::int32_t TraceNames::add(const char* key, Kind kind) {
  // At most half full, so that a look-up finds an empty slot soon.
  if (2 * (count_ + 1) > capacity_ && !grow()) return -1;
  if (count_ == room_) {
    std::uint32_t room = room_ ? room_ * 2 : 128;
    auto* names = static_cast<Name*>(std::realloc(static_cast<void*>(names_), room * sizeof(Name)));
    if (!names) return -1;
    names_ = names, room_ = room;
  }
  // The bytes as written, made once: the caller's own where they already
  // are what the form needs.
  const char* text = key;
  std::size_t size = std::strlen(key);
  if (form_ == Form::json) {
    std::size_t cut = utf8_cut(key, strnlen(key, kTraceNameMax + 1), kTraceNameMax);
    char* escaped = static_cast<char*>(std::malloc(json_string_max(cut)));
    if (!escaped) return -1;
    size = json_string(escaped, key, cut);
    text = escaped;
  } else {
    char* cleaned = static_cast<char*>(std::malloc(kTraceNameMax));
    if (!cleaned) return -1;
    std::size_t cleaned_size = clean_utf8(cleaned, key);
    // Comparing sizes first keeps memcmp within the buffer when the key is longer than
    // kTraceNameMax.
    if (cleaned_size == size && std::memcmp(cleaned, key, size) == 0) std::free(cleaned);
    else text = cleaned, size = cleaned_size;
  }
  // Past the last failure point: an earlier return uses up no index or iid.
  std::uint32_t index = count_++;
  names_[index] = Name{key, text, std::uint32_t(size), ++next_iid_[kind], 0, kind};
  // Hashed against the current capacity_, since grow may have replaced the table find probed.
  std::uint32_t slot = hash(key, kind) & (capacity_ - 1);
  while (slots_[slot]) slot = (slot + 1) & (capacity_ - 1);
  slots_[slot] = index + 1;
  return std::int32_t(index);
}

}  // namespace m3dtools
