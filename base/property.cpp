#include "property.h"

#include <cstring>

namespace {

PropertySource g_source = nullptr;

}  // namespace

int property_get(const char* key, char* value, const char* default_value) {
  const char* found = g_source ? g_source(key) : nullptr;
  // An empty value counts as unset, as with the property service.
  const char* text = (found && *found) ? found : (default_value ? default_value : "");
  size_t len = strnlen(text, kPropertyValueMax - 1);
  memcpy(value, text, len);
  value[len] = '\0';
  return static_cast<int>(len);
}

void property_set_source(PropertySource source) { g_source = source; }
