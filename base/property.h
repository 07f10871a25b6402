#pragma once

// The Android system property read. The recovery environment of this
// program's target has no property service, so the read finds nothing and
// gives the caller's default; the lookup can be replaced for tests.

// Room for a property value and its terminating NUL, as the property
// service defines it: a value holds at most 91 characters.
constexpr int kPropertyValueMax = 92;

// Copies the value of `key` (or `default_value`, or "" when that is null) to
// `value`, which has room for kPropertyValueMax bytes, cut to 91 characters.
// Returns the length of the text copied.
int property_get(const char* key, char* value, const char* default_value);

// Test seam: a lookup that returns the value of `key`, or null when the key
// is not set. Null restores the platform lookup (nothing is set).
using PropertySource = const char* (*)(const char* key);
void property_set_source(PropertySource source);
