// The names a trace repeats (event names, categories, argument keys and
// texts), kept by the caller's pointer: the caller promises that one
// pointer is one text for the whole run, so a name is looked up by its
// address, and its bytes are read (made valid UTF-8, or escaped for JSON)
// once, when first seen. Each name has a number of its kind (an interning
// id) and the file it was last defined in.
#pragma once

#include <cstddef>
#include <cstdint>

// Everything here is the library's own: addressed directly, never through
// the GOT.
#pragma GCC visibility push(hidden)
namespace m3dtools {

// A name as a trace writes it: valid UTF-8, at most this many bytes, cut
// between characters (the JSON form escapes it from there).
inline constexpr std::size_t kTraceNameMax = 4096;

// Writes `text` into `out` (room for kTraceNameMax bytes) as valid UTF-8:
// each byte that is not part of a character becomes U+FFFD; cut between
// characters at kTraceNameMax bytes. Returns the bytes written.
std::size_t clean_utf8(char* out, const char* text);

class TraceNames {
 public:
  // Interning ids count separately for each kind.
  enum Kind : std::uint8_t { event_name, category, arg_key, arg_text, kKinds };
  enum class Form : std::uint8_t { utf8, json };

  struct Name {
    const char* key;     // the caller's pointer
    const char* text;    // the bytes written: the caller's own where they need no change
    std::uint32_t size;  // of text
    std::uint32_t iid;   // from 1, by kind
    std::uint32_t file;  // the file it was last defined in (0: none yet)
    Kind kind;
  };

  TraceNames() = default;
  TraceNames(const TraceNames&) = delete;
  TraceNames& operator=(const TraceNames&) = delete;
  ~TraceNames();

  void set_form(Form form) { form_ = form; }
  // The name's index (stable while the table lives; the Name itself may
  // move when the table grows), or -1 when memory runs out.
  std::int32_t find(const char* key, Kind kind) {
    std::uint32_t mask = capacity_ - 1;
    for (std::uint32_t slot = hash(key, kind) & mask; capacity_; slot = (slot + 1) & mask) {
      std::uint32_t at = slots_[slot];
      if (at == 0) break;
      const Name& name = names_[at - 1];
      if (name.key == key && name.kind == kind) return std::int32_t(at - 1);
    }
    return add(key, kind);
  }
  Name& operator[](std::int32_t index) { return names_[index]; }

 private:
  static std::uint32_t hash(const char* key, Kind kind) {
    std::uint64_t h = (reinterpret_cast<std::uintptr_t>(key) ^ kind) * 0x9e3779b97f4a7c15ull;
    return std::uint32_t(h >> 32);
  }
  std::int32_t add(const char* key, Kind kind);
  bool grow();

  Form form_ = Form::utf8;
  std::uint32_t* slots_ = nullptr;  // index + 1 into names_, 0 empty
  std::uint32_t capacity_ = 0;      // slots, a power of two
  Name* names_ = nullptr;
  std::uint32_t count_ = 0, room_ = 0;
  std::uint32_t next_iid_[kKinds] = {};
};

}  // namespace m3dtools
#pragma GCC visibility pop
