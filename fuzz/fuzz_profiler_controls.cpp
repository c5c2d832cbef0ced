// One profiler control's value as its property's text gives it: the first
// byte picks the control, the rest is the text (cut as a property read cuts
// it, at a NUL and at the property buffer). A BOOL or INT is taken exactly
// when the text is an optional '-' and decimal digits, nothing else, whose
// value lies in the control's range; a BOOL also exactly when the text is
// yes, true or on (1) or no, false or off (0), in any mix of cases; a TEXT
// exactly when it is shorter than a value that fills the buffer.
#include <cctype>
#include <cstring>

#include "fuzz_input.h"
#include "profiler_settings.h"

using m3dtools::ControlType;
using m3dtools::Refusal;

namespace {

bool is_number(const std::string& text) {
  std::size_t at = !text.empty() && text[0] == '-';
  if (at == text.size()) return false;
  for (; at < text.size(); ++at)
    if (text[at] < '0' || text[at] > '9') return false;
  return true;
}

// The number's value, held at +-10^30 beyond that.
__int128 value_of(const std::string& text) {
  const __int128 cap = __int128(1000000000000000ll) * 1000000000000000ll;
  bool negative = text[0] == '-';
  __int128 value = 0;
  for (std::size_t at = negative; at < text.size(); ++at) value = value < cap ? value * 10 + (text[at] - '0') : cap;
  return negative ? -value : value;
}

// 1 or 0 for an on or off word, -1 for any other text.
int switch_word(const std::string& text) {
  std::string lower;
  for (char c : text) lower += char(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "yes" || lower == "true" || lower == "on") return 1;
  if (lower == "no" || lower == "false" || lower == "off") return 0;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const m3dtools::ControlInfo& control = m3dtools::kControls[data[0] % m3dtools::kControlCount];
  std::string text = kx_fuzz::c_string(data + 1, size - 1).substr(0, m3dtools::kPropertyValueMax - 1);
  m3dtools::ParsedValue got = m3dtools::parse_control(control, text.c_str(), text.size());
  if (control.kind == ControlType::TEXT) {
    bool refused = text.size() >= m3dtools::kTextRefusedLength;
    KX_FUZZ_CHECK(got.refusal == (refused ? Refusal::kTooLong : Refusal::kNone), "%s: %zu bytes, refusal %d",
                  control.name, text.size(), int(got.refusal));
    return 0;
  }
  if (control.kind == ControlType::BOOL && switch_word(text) >= 0) {
    KX_FUZZ_CHECK(got.refusal == Refusal::kNone && got.number == switch_word(text), "%s=\"%s\": refusal %d, %lld",
                  control.name, text.c_str(), int(got.refusal), got.number);
    return 0;
  }
  if (!is_number(text)) {
    KX_FUZZ_CHECK(got.refusal == Refusal::kNotANumber, "%s=\"%s\" is no number, refusal %d", control.name, text.c_str(),
                  int(got.refusal));
    return 0;
  }
  __int128 value = value_of(text);
  bool inside = value >= control.minimum && value <= control.maximum;
  KX_FUZZ_CHECK(got.refusal == (inside ? Refusal::kNone : Refusal::kOutOfRange),
                "%s=%s, range %lld to %lld, refusal %d", control.name, text.c_str(), control.minimum, control.maximum,
                int(got.refusal));
  if (inside) {
    KX_FUZZ_CHECK(got.number == (long long)value, "%s=%s read as %lld", control.name, text.c_str(), got.number);
    std::string again = std::to_string(got.number);
    m3dtools::ParsedValue round = m3dtools::parse_control(control, again.c_str(), again.size());
    KX_FUZZ_CHECK(round.refusal == Refusal::kNone && round.number == got.number, "%s: %s is not read back",
                  control.name, again.c_str());
  }
  return 0;
}
