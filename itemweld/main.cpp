// itemweld: carries NV items from the old NV image into the new NV data.
#include <cstdio>
#include <cstring>
#include <iostream>

#include "build_version.h"
#include "nv_merge.h"

namespace {

const char kHelp[] =
    "usage: itemweld cfg_path old_path1 old_path2 new_path out_path fixnv_size\n"
    "       itemweld --version | --help\n"
    "\n"
    "  cfg_path    the item list: \"name id\" per line, id in hex\n"
    "  old_path1   the original copy of the old NV image (repaired when damaged)\n"
    "  old_path2   the backup copy of the old NV image (repaired when damaged)\n"
    "  new_path    the new NV data, no header (only read)\n"
    "  out_path    the merged image written (header and data)\n"
    "  fixnv_size  the data size in hex; 0: the old data's length, or new_path's\n"
    "              when there is no old data\n"
    "\n"
    "Exit status: 0 merged and written, 1 failure. See itemweld(8).\n";

}  // namespace

int main(int argc, char** argv) {
  // Alone on the command line (where the run would only print its usage),
  // these two print and end; no file is touched.
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("itemweld %s (commit %s)\n", PROJECT_VERSION_TEXT, PROJECT_COMMIT_TEXT);
    return fflush(stdout) == 0 ? 0 : 1;
  }
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    fputs(kHelp, stdout);
    return fflush(stdout) == 0 ? 0 : 1;
  }
  // Line-buffered whatever standard output is (the updater keeps it in a
  // file or reads it through a pipe): each line goes out as it is made, and
  // a run cut short leaves every line it finished. std::cout writes through
  // stdout's buffer.
  (void)setvbuf(stdout, nullptr, _IOLBF, 0);
  return itemweld::RunItemweld(argc, argv, std::cout);
}
