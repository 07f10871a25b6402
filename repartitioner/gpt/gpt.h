#pragma once

// The GPT disk model: the run record, CRC-32, device access, load and save.
#include "crc32.h"
#include "device.h"
#include "gpt_data.h"
#include "gpt_load.h"
#include "gpt_save.h"
