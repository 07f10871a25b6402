#include "nv_merge.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <new>
#include <utility>

#include "print.h"

namespace itemweld {
namespace {

// Closes the descriptor when the step that opened it is over.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) close(fd_);
  }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }

 private:
  int fd_;
};

std::unique_ptr<uint8_t[]> Allocate(size_t count) {
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[count]);
}

// The messages that tell the two old copies apart.
struct CopyNames {
  const char* open_failed;
  const char* header_failed;
  const char* ecc;
  const char* ecc_error;
};
constexpr CopyNames kOriNames = {
    "__checkNVPartition open ori_path failed",
    "__checkNVPartition read ori header failed",
    "__checkNVPartition oribuf ecc",
    "__checkNVPartition oribuf ecc error",
};
constexpr CopyNames kBakNames = {
    "__checkNVPartition open bak_path failed",
    "__checkNVPartition read bakpath header failed",
    "__checkNVPartition bakbuf ecc",
    "__checkNVPartition bak ecc error",
};

// One old copy as the check found it.
struct NVCopy {
  UniqueFd fd;
  NVHeader header{};                  // as read (zero when it could not be read)
  std::unique_ptr<uint8_t[]> data;    // null: the copy has no data
  uint32_t length = 0;                // bytes in `data`
  uint64_t held = 0;                  // data bytes the file holds after the header (0: unknown)
  bool valid = false;
};

// Bytes the file holds after the header, or UINT64_MAX when it cannot tell
// (the data is then read from where the header ended).
uint64_t DataAreaSize(int fd) {
  off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0 || lseek(fd, kNVHeaderSize, SEEK_SET) < 0) return UINT64_MAX;
  return end > static_cast<off_t>(kNVHeaderSize) ? static_cast<uint64_t>(end) - kNVHeaderSize : 0;
}

NVCopy LoadNVCopy(const char* path, const CopyNames& names, std::ostream& out) {
  NVCopy copy;
  copy.fd = UniqueFd(open(path, O_RDWR));
  if (!copy.fd.is_open()) {
    PrintLine(out, names.open_failed);
    return copy;
  }
  if (read(copy.fd.get(), &copy.header, sizeof(copy.header)) != static_cast<ssize_t>(sizeof(copy.header))) {
    PrintLine(out, names.header_failed);
    return copy;
  }
  uint32_t length = copy.header.length;
  // The buffer is never larger than what the file holds: a header claiming
  // more is damaged anyway, and a garbage length must not cost gigabytes of
  // memory. (When both copies are damaged, the repair decides whether the
  // original's whole length is zeroed.)
  uint64_t holds = DataAreaSize(copy.fd.get());
  copy.held = holds == UINT64_MAX ? 0 : holds;
  uint32_t buffered = holds < length ? static_cast<uint32_t>(holds) : length;
  copy.data = Allocate(buffered);
  if (!copy.data) return copy;
  copy.length = buffered;
  PrintLine(out, names.ecc);
  if (read(copy.fd.get(), copy.data.get(), buffered) != static_cast<ssize_t>(length)) return copy;

  uint16_t crc = __calcChecksum(copy.data.get(), length);
  uint16_t stored = StoredChecksum(copy.header);
  Print(out, "ITEMWELD:crc = 0x%x,checksum=0x%x\n", crc, stored);
  if (crc != stored) {
    PrintLine(out, names.ecc_error);
    return copy;
  }
  copy.valid = true;
  return copy;
}

// Rewrites a stored image from offset 0: the header, then (unless the
// header write was short) `length` bytes of data. The file is never
// truncated, and is synced so the repair survives a power cut.
bool WriteStoredImage(int fd, const NVHeader& header, const uint8_t* data, uint32_t length) {
  bool ok = pwrite(fd, &header, sizeof(header), 0) == static_cast<ssize_t>(sizeof(header));
  if (ok && data != nullptr) {
    ok = pwrite(fd, data, length, kNVHeaderSize) == static_cast<ssize_t>(length);
  }
  (void)fsync(fd);  // a failed sync shows as a damaged copy on the next run
  return ok;
}

// With both copies damaged, the original's data buffer is zeroed, to be
// written after a zero header over both files; a copy without a data buffer
// has nothing to zero. The buffer holds the original's whole length unless
// its file held less, when it holds what the file does. It is then widened
// to the whole length if the backup's file holds that many data bytes: the
// two copies live in places of the same size, so such a length is one this
// image can have, and the original grows back to no more than the backup's
// size. A length that neither file holds is garbage: zeroing it in full
// would cost that much memory and grow both files to it, so then only what
// the original file holds is zeroed.
void ZeroOriginalData(NVCopy& ori, uint64_t bak_held) {
  if (!ori.data) return;
  uint32_t length = ori.header.length;
  if (ori.length < length && length <= bak_held) {
    // Without memory for the whole length the part held is still zeroed.
    if (std::unique_ptr<uint8_t[]> whole = Allocate(length)) {
      ori.data = std::move(whole);
      ori.length = length;
    }
  }
  memset(ori.data.get(), 0, ori.length);
}

WorkingCopy TakeWorkingCopy(NVCopy& copy) {
  WorkingCopy working;
  working.present = true;
  working.data = std::move(copy.data);
  working.length = copy.length;
  return working;
}

}  // namespace

WorkingCopy __checkNVPartition(const char* ori_path, const char* bak_path, std::ostream& out) {
  NVCopy ori = LoadNVCopy(ori_path, kOriNames, out);
  NVCopy bak = LoadNVCopy(bak_path, kBakNames, out);
  unsigned status = (ori.valid ? kOriValid : 0) | (bak.valid ? kBakValid : 0);

  WorkingCopy working;
  switch (status) {
    case kOriValid | kBakValid:
      PrintLine(out, "both org and bak partition are ok!");
      working = TakeWorkingCopy(ori);
      break;
    case kOriValid:
      PrintLine(out, "bak partition is damaged!");
      if (bak.fd.is_open() &&
          !WriteStoredImage(bak.fd.get(), ori.header, ori.data.get(), ori.length)) {
        PrintLine(out, "write backup partition error");
      }
      working = TakeWorkingCopy(ori);
      break;
    case kBakValid:
      // The message ends in a "!" without a newline: the next line continues it.
      out << "org partition is damaged!\n!";
      if (ori.fd.is_open() &&
          !WriteStoredImage(ori.fd.get(), bak.header, bak.data.get(), bak.length)) {
        PrintLine(out, "write org partition error");
      }
      working = TakeWorkingCopy(bak);
      break;
    default: {
      // Neither copy can be trusted: both are wiped so that nothing reads the
      // stale data as valid, and the new data goes out as it is.
      PrintLine(out, "both org and bak partition are damaged!");
      ZeroOriginalData(ori, bak.held);
      memset(&ori.header, 0, sizeof(ori.header));
      // Results deliberately unchecked: there is no good copy left to repair from.
      if (ori.fd.is_open()) (void)WriteStoredImage(ori.fd.get(), ori.header, ori.data.get(), ori.length);
      if (bak.fd.is_open()) (void)WriteStoredImage(bak.fd.get(), ori.header, ori.data.get(), ori.length);
      break;
    }
  }
  return working;
}

LoadResult LoadNewData(const char* new_path, uint32_t& fixnv_size, const WorkingCopy& old,
                       NewData& fresh, std::ostream& out) {
  // Opened for reading only: the new data is never written, and it may lie
  // on a read-only file system.
  UniqueFd fd(open(new_path, O_RDONLY));
  if (!fd.is_open()) {
    Print(out, "ITEMWELD:findItemfromFile open out file error out_fd =%d\n", fd.get());
    return LoadResult::kOpenFailed;
  }
  if (fixnv_size == 0) {
    // "As long as the old data". Without old data (both copies damaged, or a
    // sound copy of length 0) that would be an empty image written as a
    // success, and the phone would lose its calibration: the new data is
    // written whole, at its own length, instead.
    fixnv_size = old.present ? old.length : 0;
    if (fixnv_size == 0) {
      off_t end = lseek(fd.get(), 0, SEEK_END);
      if (end <= 0 || lseek(fd.get(), 0, SEEK_SET) != 0) {
        PrintLine(out, "ITEMWELD:no old data and no new data: nothing to write");
        return LoadResult::kEmpty;
      }
      if (static_cast<uint64_t>(end) > UINT32_MAX) return LoadResult::kNoMemory;
      fixnv_size = static_cast<uint32_t>(end);
      Print(out, "ITEMWELD:no old data: fixnv_size takes the new data's length 0x%x\n", fixnv_size);
    }
  }
  // 64-bit arithmetic: fixnv_size + 4 must not wrap for a size near 4 GiB,
  // and on a 32-bit target no such buffer can exist (a size_t sum would wrap
  // to a 3-byte buffer that the read below overruns).
  uint64_t wanted = uint64_t{fixnv_size} + 4;
  if (wanted > SIZE_MAX) return LoadResult::kNoMemory;
  size_t buffer_size = static_cast<size_t>(wanted);
  fresh.buf = Allocate(buffer_size);
  if (!fresh.buf) return LoadResult::kNoMemory;
  fresh.size = fixnv_size;
  memset(fresh.buf.get(), 0xFF, buffer_size);
  // A short read leaves the rest as 0xFF, which reads as the end of the list.
  (void)read(fd.get(), fresh.buf.get(), fixnv_size);
  return LoadResult::kLoaded;
}

MergeOutcome __mergeItem(const CfgItem& item, const ItemIndex& old_items, const WorkingCopy& old,
                         const ItemIndex& new_items, NewData& fresh, std::ostream& out) {
  uint16_t old_size = 0, new_size = 0;
  uint32_t old_offset = 0, new_offset = 0;
  if (!old_items.Find(item.id, &old_size, &old_offset, out)) return MergeOutcome::kMissing;
  if (!new_items.Find(item.id, &new_size, &new_offset, out)) return MergeOutcome::kMissing;
  Print(out, "ITEMWELD:__mergeItem oldSize 0x%x newSize 0x%x\n", old_size, new_size);
  if (old_size != new_size) return MergeOutcome::kStop;
  // The lookup bounds only item headers. A payload running past its data
  // cannot be carried whole, so it is treated like a size mismatch.
  if (uint64_t{old_offset} + old_size > old.length ||
      uint64_t{new_offset} + new_size > fresh.size) {
    return MergeOutcome::kStop;
  }
  memcpy(fresh.buf.get() + new_offset, old.data.get() + old_offset, old_size);
  Print(out, "ITEMWELD:__mergeItem success id = 0x%x\n", item.id);
  return MergeOutcome::kMerged;
}

MergeOutcome __mergeItem(const CfgItem& item, const WorkingCopy& old, NewData& fresh,
                         std::ostream& out) {
  // Not built: each lookup is a walk of its own.
  ItemIndex old_items(old.data.get(), old.length);
  ItemIndex new_items(fresh.buf.get(), fresh.size);
  return __mergeItem(item, old_items, old, new_items, fresh, out);
}

bool MergeItems(const CfgList& list, const WorkingCopy& old, NewData& fresh, std::ostream& out) {
  if (!old.present) return true;
  // A copy too short for a timestamp has none to advance: the new data
  // keeps its own (and the copy holds no items either).
  if (old.length >= 4) {
    uint32_t timestamp = LoadLE32(old.data.get());
    Print(out, "ITEMWELD:get real timestamp = 0x%4x\n", timestamp);
    StoreLE32(fresh.buf.get(), timestamp + 1);
  }
  // Copying a payload changes no item header, so the new data's index
  // stays right while the items are merged. Without memory for an index
  // the lookups walk, with the same results.
  uint32_t ids[kMaxCfgItems];
  for (uint32_t i = 0; i < list.count; ++i) ids[i] = list.items[i].id;
  ItemIndex old_items(old.data.get(), old.length);
  ItemIndex new_items(fresh.buf.get(), fresh.size);
  (void)old_items.Build(ids, list.count);
  (void)new_items.Build(ids, list.count);
  for (uint32_t i = 0; i < list.count; ++i) {
    if (__mergeItem(list.items[i], old_items, old, new_items, fresh, out) == MergeOutcome::kStop) {
      return false;
    }
  }
  return true;
}

LoadAndMerge findItemfromFile(const char* new_path, uint32_t& fixnv_size, const WorkingCopy& old,
                              const CfgList& list, NewData& fresh, std::ostream& out) {
  if (LoadNewData(new_path, fixnv_size, old, fresh, out) != LoadResult::kLoaded) {
    return LoadAndMerge::kNoNewData;
  }
  return MergeItems(list, old, fresh, out) ? LoadAndMerge::kMerged : LoadAndMerge::kMergeStopped;
}

WriteResult WriteNVImage(const char* out_path, const NewData& fresh, std::ostream& out) {
  NVHeader header = MakeNVHeader(fresh.size, __calcChecksum(fresh.buf.get(), fresh.size));
  // No O_TRUNC: the output may be a partition, and a longer file keeps its tail.
  UniqueFd fd(open(out_path, O_RDWR | O_CREAT, 0777));
  if (!fd.is_open()) {
    PrintLine(out, "ITEMWELD:Open output file fail");
    return WriteResult::kOpenFailed;
  }
  WriteResult result = WriteResult::kWritten;
  if (write(fd.get(), &header, sizeof(header)) != static_cast<ssize_t>(sizeof(header)) ||
      write(fd.get(), fresh.buf.get(), fresh.size) != static_cast<ssize_t>(fresh.size)) {
    result = WriteResult::kShortWrite;
  }
  // An unsynced image is checked by its checksum when it is next read.
  (void)fsync(fd.get());
  return result;
}

int RunItemweld(int argc, const char* const* argv, std::ostream& out) {
  if (argc != 7) {
    PrintLine(out, "Usage:");
    PrintLine(out, "\tITEMWELD cfg_path old_path1 old_path2 new_path out_path fixnv_size");
    return kExitFailure;
  }
  Print(out, "%s %s %s %s %s %s\n", argv[0], argv[1], argv[2], argv[3], argv[4], argv[5]);

  CfgList list;
  {
    std::ifstream cfg(argv[1]);
    if (!cfg.is_open()) {
      PrintLine(out, "ITEMWELD:open cfg file error");
      PrintLine(out, "ITEMWELD:Get cfg file error !");
      return kExitFailure;
    }
    if (ParseItemList(cfg, list, out) != ItemListResult::kOk) {
      cfg.close();
      PrintLine(out, "ITEMWELD:Get cfg file error !");
      return kExitFailure;
    }
  }

  uint32_t fixnv_size = ParseHexU32(argv[6]);
  Print(out, "ITEMWELD:fixnv_size = 0x%x !\n", fixnv_size);

  WorkingCopy old = __checkNVPartition(argv[2], argv[3], out);

  NewData fresh;
  LoadAndMerge merged = findItemfromFile(argv[4], fixnv_size, old, list, fresh, out);
  if (merged == LoadAndMerge::kNoNewData) {
    PrintLine(out, "ITEMWELD:_mergeItem error !");
    return kExitFailure;
  }
  bool ok = merged == LoadAndMerge::kMerged;
  if (WriteNVImage(argv[5], fresh, out) != WriteResult::kWritten) ok = false;
  if (!ok) {
    PrintLine(out, "ITEMWELD:_mergeItem error !");
    return kExitFailure;
  }
  PrintLine(out, "ITEMWELD:merge nv item success!");
  return kExitSuccess;
}

}  // namespace itemweld
