// The platform services library "libdvk.so" as this library sees it: the four
// entry points bound into g_JumpTableDVK and the two fields of the panel
// settings record that this library reads.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct _dvk_panel_settings dvk_panel_settings;

extern "C" {
int os_strncmp(const char* a, const char* b, size_t n);
dvk_panel_settings* get_panel_settings(void);
size_t os_strlcpy(char* destination, const char* source, size_t size);
int os_alog(int level, const char* tag, const void* reserved, int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 6, 7)));
}

namespace kx_panel {
// Byte 273, bit 5: system tracing of driver calls.
inline constexpr std::size_t kTraceByte = 0x111;
inline constexpr unsigned char kTraceMask = 0x20;
// 32-bit word 568, bit 0: the profiler's default.
inline constexpr std::size_t kProfilerWord = 0x238;
inline constexpr std::uint32_t kProfilerMask = 0x1;
// The record holds at least both fields.
inline constexpr std::size_t kMinimumSize = kProfilerWord + sizeof(std::uint32_t);
}  // namespace kx_panel

// The log form shared by every message of this library.
inline constexpr const char* kLogTag = "Vireon-UNKNOWN";
inline constexpr int kLogFatal = 1;
inline constexpr int kLogProfiler = 2;
