/*
 * Runs the property read through a table of replaced lookups, covering unset, empty, set and
 * overlong values. Each row installs its lookup, reads into a prefilled buffer, and compares both
 * the text and the returned length.
 */
#include "property.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

const char* SlotA(const char* key) { return strcmp(key, "ro.boot.slot_suffix") == 0 ? "_a" : nullptr; }
const char* Empty(const char*) { return ""; }
const char* Long(const char*) {
  // Static, so the returned pointer stays valid after the call.
  static const std::string value(200, 'v');
  return value.c_str();
}

struct Case {
  const char* name;
  PropertySource source;
  const char* key;
  const char* default_value;
  const char* expected;
};

TEST(PropertyGet, Cases) {
  // Must outlive the table, which keeps a pointer into it.
  const std::string cut(91, 'v');
  const Case cases[] = {
      {"no property service: empty", nullptr, "ro.boot.slot_suffix", "", ""},
      {"no property service: default", nullptr, "ro.boot.slot_suffix", "dflt", "dflt"},
      {"no property service, null default", nullptr, "ro.boot.slot_suffix", nullptr, ""},
      {"set value", SlotA, "ro.boot.slot_suffix", "", "_a"},
      {"other key unset", SlotA, "ro.other", "d", "d"},
      {"empty value counts as unset", Empty, "k", "d", "d"},
      {"value cut to 91 characters", Long, "k", "", cut.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    property_set_source(c.source);
    char value[kPropertyValueMax];
    // Nonzero filler, so a missing terminating NUL cannot pass unnoticed.
    memset(value, 0x55, sizeof value);
    int len = property_get(c.key, value, c.default_value);
    EXPECT_STREQ(value, c.expected);
    EXPECT_EQ(len, static_cast<int>(strlen(c.expected)));
  }
  // The lookup is global to the process; later tests must not inherit it.
  property_set_source(nullptr);
}

}  // namespace
