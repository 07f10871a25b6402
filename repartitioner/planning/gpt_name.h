#pragma once

#include <string>

#include "gpt_data.h"

// A GPT entry's name as this tool reads and writes it: the low byte of each
// of the 36 UTF-16LE code units, up to the first zero byte.
std::string GptPartName(const GPTPart& part);

// Writes `name` into the entry's name field, each character widened to one
// code unit with a zero high byte; at most 36 characters, the rest zero.
void SetGptPartName(GPTPart* part, const char* name);
