// itemweld: carries NV items from the old NV image into the new NV data.
#include <cstdio>
#include <iostream>

#include "nv_merge.h"

int main(int argc, char** argv) {
  // Line-buffered whatever standard output is (the updater keeps it in a
  // file or reads it through a pipe): each line goes out as it is made, and
  // a run cut short leaves every line it finished. std::cout writes through
  // stdout's buffer.
  (void)setvbuf(stdout, nullptr, _IOLBF, 0);
  return itemweld::RunItemweld(argc, argv, std::cout);
}
