// Linux stand-in for Android's system properties. A property is looked up in
// $OPENCLWRAPPER_PROPERTIES ("key=value,key=value", ignored by set-id
// programs), then in <vendor root>/build.prop (one key=value a line, '#'
// comments); the first match wins.
#pragma once

#define PROPERTY_VALUE_MAX 92

#ifdef __cplusplus
extern "C" {
#endif

// Writes the value, cut to PROPERTY_VALUE_MAX - 1 bytes and NUL-terminated,
// into `value` (PROPERTY_VALUE_MAX bytes); the default (or "") when the key
// is not set. Returns the length written.
int property_get(const char* key, char* value, const char* default_value);

#ifdef __cplusplus
}
#endif
