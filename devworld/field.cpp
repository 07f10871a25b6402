#include "field.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace devworld::field {

namespace {

constexpr uint64_t kChunk = 1 << 20;        // bytes per write
constexpr uint64_t kPool = 16 << 20;         // random bytes every file takes its data from
constexpr uint64_t kBlock = 4096;

// splitmix64: fast, and the same sequence for the same seed everywhere.
struct Rng {
  uint64_t state;
  uint64_t Next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  uint64_t Below(uint64_t n) { return n == 0 ? 0 : Next() % n; }
  double Unit() { return static_cast<double>(Next() >> 11) / static_cast<double>(1ULL << 53); }
};

// Writes data drawn from the pool: each chunk starts at a place of the
// pool of its own and carries the file's and the chunk's number, so that
// no two chunks of the fill are alike.
class Writer {
 public:
  explicit Writer(uint64_t seed) : pool_(kPool + kChunk), buffer_(kChunk) {
    Rng rng{seed ^ 0x6669656c64ULL};
    for (size_t i = 0; i + 8 <= pool_.size(); i += 8) {
      uint64_t v = rng.Next();
      memcpy(&pool_[i], &v, 8);
    }
  }

  // `bytes` bytes at `offset` of the open file `fd`, file number `id`.
  bool Write(int fd, uint64_t offset, uint64_t bytes, uint64_t id, Rng* rng) {
    for (uint64_t done = 0, n = 0; done < bytes; done += n) {
      n = std::min(kChunk, bytes - done);
      memcpy(buffer_.data(), &pool_[rng->Below(kPool)], n);
      uint64_t stamp[2] = {id, done};
      memcpy(buffer_.data(), stamp, std::min<uint64_t>(n, sizeof stamp));
      for (uint64_t put = 0; put < n;) {
        ssize_t w = pwrite(fd, buffer_.data() + put, n - put, static_cast<off_t>(offset + done + put));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        put += static_cast<uint64_t>(w);
      }
    }
    return true;
  }

 private:
  std::vector<unsigned char> pool_, buffer_;
};

std::string Why(const std::string& what, const std::string& path) { return what + " " + path + ": " + strerror(errno); }

bool MakeDir(const std::string& path, std::string* error) {
  if (mkdir(path.c_str(), 0771) == 0 || errno == EEXIST) return true;
  *error = Why("mkdir", path);
  return false;
}

// mkdir -p of `relative` under `root`.
bool MakeDirs(const std::string& root, const std::string& relative, std::string* error) {
  for (size_t at = relative.find('/'); ; at = relative.find('/', at + 1)) {
    if (!MakeDir(root + "/" + relative.substr(0, at), error)) return false;
    if (at == std::string::npos) return true;
  }
}

// A file of `bytes` bytes; a sparse one holds them in four pieces with
// holes between and after them.
bool WriteFile(const std::string& path, uint64_t bytes, bool sparse, uint64_t id, Writer* writer, Rng* rng,
               std::string* error) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
  if (fd < 0) {
    *error = Why("create", path);
    return false;
  }
  bool ok = true;
  if (!sparse) {
    ok = writer->Write(fd, 0, bytes, id, rng);
  } else {
    uint64_t piece = (bytes / 4 + kBlock - 1) / kBlock * kBlock;
    uint64_t hole = std::max<uint64_t>(kChunk, 3 * piece);
    uint64_t at = 0, left = bytes;
    for (int k = 0; k < 4 && ok; ++k) {
      uint64_t n = k == 3 ? left : std::min(piece, left);
      ok = writer->Write(fd, at, n, id, rng);
      left -= n;
      at += piece + hole;
    }
    ok = ok && ftruncate(fd, static_cast<off_t>(at)) == 0;
  }
  if (!ok) *error = Why("write", path);
  if (close(fd) != 0 && ok) {
    *error = Why("close", path);
    ok = false;
  }
  return ok;
}

bool Tag(const std::string& path, const char* name, const std::string& value, std::string* error) {
  if (setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0) return true;
  *error = Why(std::string("setxattr ") + name, path);
  return false;
}

// `total` split into `n` shares; small ones far more often than large
// ones when `skew` (a share's weight is u^3 for a uniform u).
std::vector<uint64_t> Shares(uint64_t total, uint64_t n, bool skew, Rng* rng) {
  std::vector<uint64_t> shares(n);
  if (n == 0) return shares;
  std::vector<double> weights(n);
  double sum = 0;
  for (double& w : weights) {
    double u = rng->Unit();
    w = skew ? u * u * u : 0.7 + 0.6 * u;
    sum += w;
  }
  uint64_t given = 0;
  for (uint64_t i = 0; i < n; ++i) {
    shares[i] = sum > 0 ? static_cast<uint64_t>(static_cast<double>(total) * weights[i] / sum) : 0;
    given += shares[i];
  }
  // What rounding left goes to the largest share.
  // (Unsigned arithmetic: an overshoot of the rounding is taken off it.)
  auto largest = std::max_element(shares.begin(), shares.end());
  *largest += total - given;
  return shares;
}

// Directories `count` of them, several levels deep under `roots`; the
// first is a chain of eight levels.
std::vector<std::string> Tree(const std::vector<std::string>& roots, const std::string& chain, uint64_t count,
                              Rng* rng) {
  std::vector<std::string> dirs = {chain};
  std::vector<int> depth = {8};
  uint64_t apps = 0;
  while (dirs.size() < count) {
    uint64_t k = dirs.size();
    if (rng->Below(6) == 0) {
      dirs.push_back(roots[rng->Below(roots.size())] + "/com.field.app" + std::to_string(apps++));
      depth.push_back(2);
      continue;
    }
    size_t parent = rng->Below(dirs.size());
    if (depth[parent] >= 10) parent = 0;
    dirs.push_back(dirs[parent] + "/d" + std::to_string(k));
    depth.push_back(depth[parent] + 1);
  }
  return dirs;
}

}  // namespace

Mix MixOf(const UserdataFill& fill) {
  Mix m;
  if (fill.files < 3) return m;
  m.media = std::clamp<uint64_t>(fill.files / 3000, 1, 32);
  m.sparse = std::clamp<uint64_t>(fill.files / 2000, 1, 64);
  m.small = fill.files - m.media - m.sparse;
  uint64_t bytes = fill.mib << 20;
  m.media_bytes = bytes / 10 * 7;
  m.sparse_bytes = bytes / 20;
  m.small_bytes = bytes - m.media_bytes - m.sparse_bytes;
  return m;
}

bool FillUserdata(const std::string& dir, const UserdataFill& fill, std::string* error) {
  Mix m = MixOf(fill);
  if (m.small == 0) {
    *error = "a userdata fill needs 3 files at least";
    return false;
  }
  Rng rng{fill.seed};
  Writer writer(fill.seed);
  const std::string root = dir + "/";
  uint64_t id = 0;

  // Videos and music: most of the bytes, in few files.
  const char* media_dirs[] = {"media/0/DCIM/Camera", "media/0/Movies", "media/0/Music"};
  for (const char* d : media_dirs) {
    if (!MakeDirs(dir, d, error)) return false;
  }
  std::vector<uint64_t> media = Shares(m.media_bytes, m.media, false, &rng);
  for (uint64_t i = 0; i < m.media; ++i) {
    std::string path = root + media_dirs[i % 3] + "/field-" + std::to_string(i) + (i % 3 == 2 ? ".mp3" : ".mp4");
    if (!WriteFile(path, media[i], false, ++id, &writer, &rng, error) ||
        !Tag(path, "user.media.mime", i % 3 == 2 ? "audio/mpeg" : "video/mp4", error))
      return false;
  }

  // App data: small files in directories several levels deep, some of
  // them with an xattr, and sparse files (databases, disk images).
  std::vector<std::string> dirs =
      Tree({"data", "user/0", "media/0/Android/data", "misc"}, "data/com.field.deep/files/a/b/c/d/e",
           std::max<uint64_t>(8, m.small / 40), &rng);
  for (const std::string& d : dirs) {
    if (!MakeDirs(dir, d, error)) return false;
  }
  std::vector<uint64_t> sparse = Shares(m.sparse_bytes, m.sparse, false, &rng);
  for (uint64_t i = 0; i < m.sparse; ++i) {
    std::string path = root + dirs[rng.Below(dirs.size())] + "/sparse-" + std::to_string(i) + ".img";
    if (!WriteFile(path, sparse[i], true, ++id, &writer, &rng, error)) return false;
  }
  static const char* kinds[] = {".db", ".xml", ".json", ".png", ".dat", ".log", ".webp", ".odex"};
  std::vector<uint64_t> small = Shares(m.small_bytes, m.small, true, &rng);
  for (uint64_t i = 0; i < m.small; ++i) {
    std::string path = root + dirs[rng.Below(dirs.size())] + "/f" + std::to_string(i) + kinds[i % 8];
    if (!WriteFile(path, small[i], false, ++id, &writer, &rng, error)) return false;
    if (i % 16 == 0 && !Tag(path, "user.field.tag", "n" + std::to_string(i), error)) return false;
  }
  return true;
}

bool FillSystem(const std::string& dir, uint64_t files, uint64_t seed, std::string* error) {
  Rng rng{seed ^ 0x73797374656dULL};
  Writer writer(seed + 1);
  std::vector<std::string> dirs = {"framework/arm64", "etc/permissions", "usr/share/zoneinfo", "lib64/hw",
                                   "lib/hw", "fonts", "media/audio/ui", "etc/init"};
  for (uint64_t k = 0; dirs.size() < std::max<uint64_t>(16, files / 60); ++k) {
    std::string app = (k % 3 == 0 ? "priv-app/FieldApp" : "app/FieldApp") + std::to_string(k);
    dirs.push_back(app);
    dirs.push_back(app + "/oat/arm64");
    dirs.push_back(app + "/lib/arm64");
  }
  for (const std::string& d : dirs) {
    if (!MakeDirs(dir, d, error)) return false;
  }
  for (uint64_t i = 0; i < files; ++i) {
    std::string path = dir + "/" + dirs[rng.Below(dirs.size())] + "/s" + std::to_string(i);
    if (!WriteFile(path, rng.Below(16385), false, i + 1, &writer, &rng, error)) return false;
  }
  return true;
}

}  // namespace devworld::field
