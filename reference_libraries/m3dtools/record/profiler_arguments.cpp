#include "profiler_arguments.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <type_traits>

#include "profiler_utf8.h"

namespace m3dtools {

namespace {

struct Group {
  std::string_view type;
  bool bits;
};
// Group 0 stands for none.
constexpr Group kGroups[] = {
    {"", false},
#define KX_CL_GROUP(type, bits) {#type, (bits) != 0},
#define KX_CL_NAME(type, name)
#include "cl_constant_names.inc"
#undef KX_CL_GROUP
#undef KX_CL_NAME
};
constexpr int kGroupCount = int(sizeof kGroups / sizeof kGroups[0]);
static_assert(kGroupCount <= 256, "a group is numbered in one byte");

// A type the header names twice has one group: the first.
constexpr std::uint8_t group_of(std::string_view type) {
  for (int g = 1; g < kGroupCount; ++g)
    if (kGroups[g].type == type) return std::uint8_t(g);
  return 0;
}

struct Constant {
  std::uint8_t group;
  std::int64_t value;
  const char* name;
};
constexpr Constant kConstants[] = {
#define KX_CL_GROUP(type, bits)
#define KX_CL_NAME(type, name) {group_of(#type), std::int64_t(name), #name},
#include "cl_constant_names.inc"
#undef KX_CL_GROUP
#undef KX_CL_NAME
};

// The constants by group and value (and, for a value named twice, in the
// header's order), for a binary search: the call log names several per call.
constexpr std::size_t kConstantCount = sizeof kConstants / sizeof kConstants[0];
struct ConstantIndex {
  std::array<std::uint16_t, kConstantCount> order{};
  std::array<std::uint16_t, 257> group_start{};  // by group, its first entry in `order`
};
constexpr bool before(const Constant& a, std::size_t ia, const Constant& b, std::size_t ib) {
  if (a.group != b.group) return a.group < b.group;
  if (a.value != b.value) return a.value < b.value;
  return ia < ib;
}
constexpr ConstantIndex make_index() {
  ConstantIndex index;
  for (std::size_t i = 0; i < kConstantCount; ++i) index.order[i] = std::uint16_t(i);
  std::sort(index.order.begin(), index.order.end(),
            [](std::uint16_t a, std::uint16_t b) { return before(kConstants[a], a, kConstants[b], b); });
  std::size_t at = 0;
  for (int g = 0; g <= 256; ++g) {
    while (at < kConstantCount && kConstants[index.order[at]].group < g) ++at;
    index.group_start[std::size_t(g)] = std::uint16_t(at);
  }
  return index;
}
constexpr ConstantIndex kIndex = make_index();

constexpr std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// The parameters of a list spelt "((T0) name0, (T1) name1, ...)", each as
// "(T0) name0" (commas inside a function pointer's own parentheses are its),
// split in one pass: the compiler works every list out at build time.
struct Parameters {
  std::array<std::string_view, kMaxArgs> each{};
  int count = 0;
};
constexpr Parameters parameters_of(std::string_view list) {
  Parameters parameters;
  list = trim(list);
  list.remove_prefix(1), list.remove_suffix(1);
  const char* text = list.data();
  int depth = 0;
  std::size_t begin = 0;
  for (std::size_t c = 0; c <= list.size(); ++c) {
    if (c == list.size() || (text[c] == ',' && depth == 0)) {
      std::string_view parameter = trim(list.substr(begin, c - begin));
      if (!parameter.empty() && parameters.count < kMaxArgs)
        parameters.each[std::size_t(parameters.count++)] = parameter;
      begin = c + 1;
    } else if (text[c] == '(') {
      ++depth;
    } else if (text[c] == ')') {
      --depth;
    }
  }
  return parameters;
}

// Where a parameter's type, spelt within its first parentheses, ends.
constexpr std::size_t type_end(std::string_view parameter) {
  int depth = 0;
  for (std::size_t c = 0; c < parameter.size(); ++c) {
    if (parameter[c] == '(') ++depth;
    else if (parameter[c] == ')' && --depth == 0) return c;
  }
  return parameter.size();
}
constexpr std::string_view type_of(std::string_view parameter) {
  return parameter.empty() ? parameter : parameter.substr(1, type_end(parameter) - 1);
}
constexpr std::string_view name_of(std::string_view parameter) {
  return parameter.empty() ? parameter : trim(parameter.substr(type_end(parameter) + 1));
}

// A pointer type spelt without '*' is an OpenCL handle (cl_mem, cl_event);
// one spelt with it is a pointer the profiler never reads, but for strings.
constexpr ArgFormat format_of(std::string_view spelt, bool is_pointer) {
  spelt = trim(spelt);
  if (spelt.find('(') != std::string_view::npos) return {ArgShow::address};
  if (spelt.ends_with('*')) return {spelt == "const char*" ? ArgShow::text : ArgShow::address};
  if (is_pointer) return {ArgShow::handle};
  if (spelt == "cl_bool") return {ArgShow::boolean, group_of(spelt)};
  if (std::uint8_t g = group_of(spelt)) return {kGroups[g].bits ? ArgShow::flags : ArgShow::named, g};
  if (spelt == "cl_int" || spelt == "cl_GLint") return {ArgShow::signed_number};
  return {ArgShow::number};
}

template <typename Signature>
struct Formats;
template <typename R, typename... A>
struct Formats<R(A...)> {
  static constexpr SlotFormats of([[maybe_unused]] std::string_view spelt) {
    SlotFormats formats{};
    [[maybe_unused]] const Parameters parameters = parameters_of(spelt);
    [[maybe_unused]] std::size_t i = 0;
    ((formats[i] = format_of(type_of(parameters.each[i]), std::is_pointer_v<A>), ++i), ...);
    return formats;
  }
};

// One character, the text kept NUL-terminated (the argument texts are C
// strings at every step).
void put_terminated(char** p, char* end, char c) {
  if (*p < end - 1) *(*p)++ = c;
  **p = '\0';
}

// `n` bytes at once, as many as fit before the NUL.
void put_bytes(char** p, char* end, const char* bytes, std::size_t n) {
  if (*p >= end) return;
  std::size_t room = std::size_t(end - 1 - *p);
  if (n > room) n = room;
  std::memcpy(*p, bytes, n);
  *p += n;
  **p = '\0';
}

void put_text(char** p, char* end, const char* text) { put_bytes(p, end, text, std::strlen(text)); }

void put_hex(char** p, char* end, std::uint64_t value) {
  char digits[18];
  char* d = digits + sizeof digits;
  do *--d = "0123456789abcdef"[value & 15];
  while ((value >>= 4) != 0);
  *--d = 'x', *--d = '0';
  put_bytes(p, end, d, std::size_t(digits + sizeof digits - d));
}

void put_decimal(char** p, char* end, std::uint64_t value) {
  char digits[20];
  char* d = digits + sizeof digits;
  do *--d = char('0' + value % 10);
  while ((value /= 10) != 0);
  put_bytes(p, end, d, std::size_t(digits + sizeof digits - d));
}

void put_quoted(char** p, char* end, const char* text) {
  put_terminated(p, end, '"');
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  std::size_t shown = 0;
  // Bytes are read one at a time and never past the first NUL or the limit.
  while (shown < kTextShown && s[shown]) {
    std::size_t left = 0;
    while (left < 4 && s[shown + left]) ++left;
    std::size_t n = utf8_length(s + shown, left);
    if (shown + n > kTextShown) break;  // a character across the limit is cut before it, whole
    char escape[8];
    if (n == 1 && (s[shown] == '"' || s[shown] == '\\')) {
      put_terminated(p, end, '\\'), put_terminated(p, end, char(s[shown]));
    } else if (n == 1 && s[shown] >= 0x20 && s[shown] != 0x7f) {
      put_terminated(p, end, char(s[shown]));
    } else if (n > 1) {
      if (*p + n >= end) break;  // never half a character
      for (std::size_t k = 0; k < n; ++k) put_terminated(p, end, char(s[shown + k]));
    } else {
      std::snprintf(escape, sizeof escape, "\\x%02x", s[shown]);
      put_text(p, end, escape);
      n = 1;
    }
    shown += n;
  }
  put_terminated(p, end, '"');
  if (s[shown]) put_text(p, end, "...");
}

void put_flags(char** p, char* end, std::uint8_t group, std::uint64_t value) {
  if (const char* whole = constant_name(group, std::int64_t(value))) return put_text(p, end, whole);
  if (value == 0) return put_terminated(p, end, '0');
  std::uint64_t rest = value;
  bool first = true;
  for (std::size_t i = kIndex.group_start[group]; i < kIndex.group_start[group + 1u]; ++i) {
    const Constant& c = kConstants[kIndex.order[i]];
    std::uint64_t bit = std::uint64_t(c.value);
    if (bit == 0 || (bit & (bit - 1)) != 0 || !(rest & bit)) continue;
    if (!first) put_terminated(p, end, '|');
    put_text(p, end, c.name);
    rest &= ~bit, first = false;
  }
  if (rest) {
    if (!first) put_terminated(p, end, '|');
    put_hex(p, end, rest);
  }
}

}  // namespace

// Worked out by the compiler from the parameters' spellings: loading the
// library runs no initialiser for it.
constinit const SlotFormats kArgFormats[kSlots] = {
#define KX_API(slot, name, result, params, ...) Formats<kx_sig::name>::of(#params),
#include "kx_api.def"
};

namespace {

// Each slot's parameter names, one NUL-terminated string after another: the
// names stay in one block of read-only data, with no address to relocate.
constexpr std::string_view kSpelt[kSlots] = {
#define KX_API(slot, name, result, params, ...) #params,
#include "kx_api.def"
};
constexpr std::size_t names_size() {
  std::size_t size = 0;
  for (std::string_view spelt : kSpelt) {
    const Parameters parameters = parameters_of(spelt);
    for (int i = 0; i < parameters.count; ++i) size += name_of(parameters.each[std::size_t(i)]).size() + 1;
  }
  return size;
}
static_assert(names_size() < 65536, "a name's place fits in 16 bits");

struct NameIndex {
  std::array<char, names_size()> text{};
  std::array<std::array<std::uint16_t, kMaxArgs>, kSlots> at{};
};
constexpr NameIndex make_names() {
  NameIndex index;
  std::size_t at = 0;
  for (std::size_t s = 0; s < std::size_t(kSlots); ++s) {
    const Parameters parameters = parameters_of(kSpelt[s]);
    for (int i = 0; i < parameters.count; ++i) {
      index.at[s][std::size_t(i)] = std::uint16_t(at);
      for (char c : name_of(parameters.each[std::size_t(i)])) index.text[at++] = c;
      index.text[at++] = '\0';
    }
  }
  return index;
}
constexpr NameIndex kNames = make_names();

}  // namespace

const char* argument_name(int slot_number, int index) {
  return kNames.text.data() + kNames.at[std::size_t(slot_number)][std::size_t(index)];
}

std::uint8_t constant_group(std::string_view type) { return group_of(type); }

const char* constant_name(std::uint8_t group, std::int64_t value) {
  if (group == 0) return nullptr;
  const std::uint16_t* first = kIndex.order.data() + kIndex.group_start[group];
  const std::uint16_t* last = kIndex.order.data() + kIndex.group_start[group + 1u];
  const std::uint16_t* found =
      std::lower_bound(first, last, value, [](std::uint16_t i, std::int64_t v) { return kConstants[i].value < v; });
  return found != last && kConstants[*found].value == value ? kConstants[*found].name : nullptr;
}

void append_argument_text(char** p, char* end, ArgFormat format, std::uint64_t word, bool readable) {
  if (*p >= end) return;
  switch (format.show) {
    case ArgShow::number: return put_decimal(p, end, word);
    case ArgShow::signed_number: {
      std::int32_t value = std::int32_t(word);
      if (value < 0) put_terminated(p, end, '-');
      return put_decimal(p, end, value < 0 ? std::uint64_t(-std::int64_t(value)) : std::uint64_t(value));
    }
    case ArgShow::address:
    case ArgShow::handle:
      if (!word) return put_text(p, end, "NULL");
      return put_hex(p, end, word);
    case ArgShow::text:
      if (!word) return put_text(p, end, "NULL");
      if (!readable) return put_hex(p, end, word);
      return put_quoted(p, end, reinterpret_cast<const char*>(word));
    case ArgShow::boolean:
    case ArgShow::named:
      if (const char* name = constant_name(format.group, std::int64_t(word))) return put_text(p, end, name);
      return put_hex(p, end, word);
    case ArgShow::flags: return put_flags(p, end, format.group, word);
  }
}

void append_sizes(char** p, char* end, const std::size_t* sizes, unsigned dims) {
  if (!sizes) return put_text(p, end, "NULL");
  put_terminated(p, end, '[');
  for (unsigned d = 0; d < dims && d < 3; ++d) {  // no more than a valid launch has
    char digits[24];
    std::snprintf(digits, sizeof digits, d ? ", %zu" : "%zu", sizes[d]);
    put_text(p, end, digits);
  }
  put_terminated(p, end, ']');
}

}  // namespace m3dtools
