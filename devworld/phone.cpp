/*
 * Describes a phone as an ordered list of partitions and derives other views from it: the raw
 * partitions, the matching layout, the layout file's text and the shell steps that stage a file
 * system's tree. Order carries meaning, since MatchingLayout takes its lines from the list as they
 * stand. The sample list is constant and shared, so a changed phone starts as a copy of it that
 * goes through SetPartition.
 */
#include "phone.h"

#include <algorithm>

namespace devworld {

const std::vector<PartSpec>& SamplePhone() {
  static const std::vector<PartSpec> phone = {
      {"uboot", 1, Content::kRandom},   {"sml", 1, Content::kRandom},
      {"trustos", 2, Content::kRandom}, {"prodnv", 2, Content::kRandom},
      {"misc", 1, Content::kRandom},    {"recovery", 6, Content::kRandom},
      {"boot", 6, Content::kRandom},    {"miscdata", 1, Content::kRandom},
      {"l_runtimenv1", 1, Content::kRandom}, {"logo", 1, Content::kRandom},
      {"system", 40, Content::kSystem}, {"cache", 24, Content::kCache},
      {"userdata", 0, Content::kUserdata},
  };
  return phone;
}

// A size of 0 means "the rest of the disk" and belongs to userdata, so neither that partition nor
// that size is accepted here. A known name keeps its place and its content kind and gets the new
// size.
bool SetPartition(std::vector<PartSpec>* parts, const std::string& name, uint64_t mib) {
  if (name == "userdata" || mib == 0 || name.empty()) return false;
  for (PartSpec& p : *parts) {
    if (p.name == name) {
      p.mib = mib;
      return true;
    }
  }
  // Going in ahead of system keeps userdata last, which its open-ended size depends on.
  auto system = std::find_if(parts->begin(), parts->end(), [](const PartSpec& p) { return p.name == "system"; });
  parts->insert(system, {name, mib, Content::kRandom});
  return true;
}

std::set<std::string> RawPartitions(const std::vector<PartSpec>& parts) {
  std::set<std::string> raw;
  for (const PartSpec& s : parts) {
    if (s.content == Content::kRandom) raw.insert(s.name);
  }
  return raw;
}

std::set<std::string> KeptRaw(const std::vector<PartSpec>& parts) {
  std::set<std::string> kept = RawPartitions(parts);
  // Erasing a name that is absent does nothing, so a phone without logo works too.
  kept.erase("logo");
  return kept;
}

Layout MatchingLayout(const std::vector<PartSpec>& parts) {
  Layout l;
  // {"boot", 6} becomes "boot 6 1" and {"cache", 24} becomes "cache 24 0"; userdata's line keeps
  // the size 0.
  for (const PartSpec& s : parts) l.push_back({s.name, s.mib, s.name == "logo" || s.name == "cache" ? 0 : 1});
  return l;
}

// The layout comes in by value, so the caller's copy stays as it was. A name it does not hold
// changes nothing.
Layout Resized(Layout layout, const std::string& name, uint64_t mib) {
  for (LayoutLine& line : layout) {
    if (line.name == name) line.mib = mib;
  }
  return layout;
}

std::string LayoutText(const Layout& layout, const std::string& extra) {
  std::string text = "config_version 1\n";
  for (const LayoutLine& l : layout)
    text += "partition: " + l.name + " " + std::to_string(l.mib) + " " + std::to_string(l.backup_flag) + "\n";
  // `extra` is appended as it is and has to bring its own line ends.
  return text + extra;
}

std::vector<std::string> ImageNames(const std::vector<std::string>& partitions) {
  std::vector<std::string> names;
  for (const std::string& p : partitions) names.push_back(".bak." + p + ".img");
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> TreeSteps(Content content, const std::string& dir) {
  auto rnd = [&](const std::string& path, int kib) {
    return "mkdir -p \"$(dirname " + dir + "/" + path + ")\" && head -c " + std::to_string(kib * 1024) +
           " /dev/urandom > " + dir + "/" + path;
  };
  switch (content) {
    case Content::kSystem:
      // Order matters: the toybox step makes bin before the link goes in, the hosts step makes etc
      // before etc/empty, and chmod needs build.prop to be there.
      return {rnd("app/Browser/Browser.apk", 1536), rnd("app/Camera/Camera.apk", 800),
              rnd("bin/toybox", 300), "ln -s toybox " + dir + "/bin/ls",
              rnd("lib/libc.so", 600), rnd("lib64/libc.so", 700), rnd("fonts/Roboto-Regular.ttf", 200),
              "mkdir -p " + dir + "/etc && echo '127.0.0.1 localhost' > " + dir + "/etc/hosts",
              "printf 'ro.build.id=TEST\\nro.product.device=phone\\n' > " + dir + "/build.prop",
              ": > " + dir + "/etc/empty", "chmod 0600 " + dir + "/build.prop", "mkdir -p " + dir + "/vendor"};
    case Content::kCache:
      return {"mkdir -p " + dir + "/recovery && echo 'last run' > " + dir + "/recovery/last_log",
              rnd("canary", 512)};
    case Content::kUserdata:
      // Later steps rely on directories made by earlier ones: app.db's step makes
      // data/com.example.app for the lib link, and deep.bin's makes a/b for the two small files.
      return {rnd("media/0/DCIM/Camera/IMG_0001.jpg", 1200), rnd("media/0/DCIM/Camera/IMG_0002.jpg", 900),
              rnd("media/0/Music/song.mp3", 1500), rnd("data/com.example.app/databases/app.db", 300),
              "mkdir -p " + dir + "/data/com.example.app/shared_prefs && echo '<map/>' > " + dir +
                  "/data/com.example.app/shared_prefs/prefs.xml",
              "ln -s /system/lib " + dir + "/data/com.example.app/lib",
              "mkdir -p " + dir + "/misc/wifi && echo 'network={ssid=\"home\"}' > " + dir +
                  "/misc/wifi/wpa_supplicant.conf",
              "chmod 0660 " + dir + "/misc/wifi/wpa_supplicant.conf", "mkdir -p " + dir + "/media/0/Download",
              rnd("a/b/c/d/e/f/deep.bin", 64), "printf x > " + dir + "/a/one-byte", ": > " + dir + "/a/b/empty"};
    case Content::kRandom:
      break;
  }
  return {};
}

}  // namespace devworld
