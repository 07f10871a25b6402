/*
 * Converts GPT entry names to and from plain strings.
 */
#include "gpt_name.h"

#include <cstring>

std::string GptPartName(const GPTPart& part) {
  char name[kPartNameChars + 1];
  GetPartName(&part, name);
  return name;
}

void SetGptPartName(GPTPart* part, const char* name) {
  // Cleared first, so a shorter name leaves no old tail.
  memset(part->name, 0, sizeof part->name);
  for (size_t i = 0; i < static_cast<size_t>(kPartNameChars) && name[i] != '\0'; ++i) {
    part->name[i] = static_cast<uint8_t>(name[i]);
  }
}
