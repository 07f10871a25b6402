// itemweld_sample DIR: writes a demonstration set of itemweld inputs into
// DIR: the two stored copies of an old NV image (the backup with one
// damaged byte), new NV data with default values, and an item list.
#include <cstdio>
#include <string>
#include <vector>

#include "nv_builder.h"

using itemweld::BuildNVData;
using itemweld::BuildStoredImage;
using itemweld::Fill;
using itemweld::NVItem;

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 1;
  }
  std::string dir = argv[1];

  // Calibrated values on the device...
  std::vector<NVItem> old_items = {
      {0x0001, {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8}},  // rf_cal
      {0x0005, {0x2A, 0x00, 0x00, 0x00}},                          // tx_power
      {0x0010, Fill(16, 0xB1)},                                    // band_cfg
      {0x0020, {0x01, 0x00}},                                      // imei_lock, gone from the new data
  };
  // ...and the defaults of the new data, which also brings a new item 0x0030.
  std::vector<NVItem> new_items = {
      {0x0001, Fill(8, 0x00)},
      {0x0005, {0x10, 0x00, 0x00, 0x00}},
      {0x0010, Fill(16, 0x00)},
      {0x0030, {0x5E, 0x5E}},
  };
  std::vector<uint8_t> old_data = BuildNVData(0x00000041, old_items, 256);
  std::vector<uint8_t> new_data = BuildNVData(0x00000001, new_items, 256);
  std::vector<uint8_t> original = BuildStoredImage(old_data);
  std::vector<uint8_t> backup = original;
  backup[512 + 9] ^= 0x40;  // a flipped bit in rf_cal: the backup fails its checksum

  std::string items =
      "# NV items carried from the old image into the new data\n"
      "rf_cal    0x0001\n"
      "tx_power  0x0005\n"
      "imei_lock 0x0020\n"
      "band_cfg  0x0010\n";

  struct File {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* what;
  } files[] = {
      {"nv_ori.bin", original, "original copy of the old image (valid)"},
      {"nv_bak.bin", backup, "backup copy of the old image (one damaged byte)"},
      {"nv_new.bin", new_data, "new NV data, no header"},
      {"items.cfg", std::vector<uint8_t>(items.begin(), items.end()), "item list"},
  };
  for (const File& f : files) {
    std::string path = dir + "/" + f.name;
    if (!itemweld::WriteBytes(path, f.bytes)) {
      fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
    printf("%-40s %5zu bytes  %s\n", path.c_str(), f.bytes.size(), f.what);
  }
  return 0;
}
