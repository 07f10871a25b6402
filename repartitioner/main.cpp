#include <cstdio>
#include <cstring>

#include "build_version.h"
#include "repartitioner.h"

namespace {

const char kHelp[] =
    "usage: repartitioner -c layout [-b backup_dir] [-d device] [-k n] [-p text|json]\n"
    "       repartitioner --version | --help\n"
    "\n"
    "  -c layout      the layout file (repartitioner-layout(5))\n"
    "  -b backup_dir  the backup directory: progress flag, records, images (mounted)\n"
    "  -d device      the disk (default /dev/block/mmcblk0)\n"
    "  -k n           a nonzero number: check only (exit 1 nothing to do, 2 change needed)\n"
    "  -p text|json   the plan, on standard output; nothing is written\n"
    "\n"
    "Exit status: 0 failure, 1 nothing to do, 2 change needed, 3 backup directory\n"
    "too small, 4 repartition done. See repartitioner(8).\n";

}  // namespace

int main(int argc, char** argv) {
  // Alone on the command line, these two print and end before anything else
  // runs: no log, no volume table, no disk. Any other command line is the
  // run's, read as it always is.
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("repartitioner %s (commit %s)\n", PROJECT_VERSION_TEXT, PROJECT_COMMIT_TEXT);
    return fflush(stdout) == 0 ? 0 : 1;
  }
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    fputs(kHelp, stdout);
    return fflush(stdout) == 0 ? 0 : 1;
  }
  return RepartitionerMain(argc, argv);
}
