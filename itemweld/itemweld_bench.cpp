// The checksum and the item walk over a 1 MiB image, and the merge of 100
// items into it.
#include <benchmark/benchmark.h>

#include <cstring>
#include <ostream>
#include <vector>

#include "nv_builder.h"
#include "nv_image.h"
#include "nv_merge.h"

namespace itemweld {
namespace {

struct NullBuf : std::streambuf {
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

constexpr size_t kImageSize = 1 << 20;

// A 1 MiB image of items with 60-byte payloads (about 16000 items): the
// walk to the last one is the longest a lookup gets.
std::vector<uint8_t> Image(uint32_t timestamp, uint8_t value) {
  std::vector<NVItem> items;
  for (uint16_t id = 1; (items.size() + 1) * 64 + 8 < kImageSize; ++id) items.push_back({id, Fill(60, value)});
  return BuildNVData(timestamp, items, kImageSize);
}

void BM_CalcChecksum(benchmark::State& state) {
  std::vector<uint8_t> image = Image(1, 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(__calcChecksum(image.data(), image.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(image.size()));
}
BENCHMARK(BM_CalcChecksum);

void BM_FindLastItem(benchmark::State& state) {
  std::vector<uint8_t> image = Image(1, 0x5A);
  uint16_t last = static_cast<uint16_t>((kImageSize - 8) / 64 - 1);
  NullBuf null_buf;
  std::ostream out(&null_buf);
  for (auto _ : state) {
    uint16_t size = 0;
    uint32_t offset = 0;
    benchmark::DoNotOptimize(___findItem(last, image.data(), static_cast<uint32_t>(image.size()), &size, &offset, out));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(image.size()));
}
BENCHMARK(BM_FindLastItem);

// 100 items spread over the image, each looked up in the old and the new data.
void BM_Merge100Items(benchmark::State& state) {
  std::vector<uint8_t> old_image = Image(1, 0xA5);
  std::vector<uint8_t> new_image = Image(2, 0x00);
  WorkingCopy old;
  old.present = true;
  old.length = static_cast<uint32_t>(old_image.size());
  old.data.reset(new uint8_t[old.length]);
  memcpy(old.data.get(), old_image.data(), old.length);
  NewData fresh;
  fresh.size = static_cast<uint32_t>(new_image.size());
  fresh.buf.reset(new uint8_t[fresh.size + 4]);
  CfgList list;
  for (uint32_t i = 0; i < kMaxCfgItems; ++i) {
    list.items[list.count].id = 1 + i * 160;
    list.items[list.count++].name[0] = '\0';
  }
  NullBuf null_buf;
  std::ostream out(&null_buf);
  for (auto _ : state) {
    memcpy(fresh.buf.get(), new_image.data(), fresh.size);
    benchmark::DoNotOptimize(MergeItems(list, old, fresh, out));
  }
}
BENCHMARK(BM_Merge100Items);

}  // namespace
}  // namespace itemweld
