// itemweld: carries NV items from the old NV image into the new NV data.
#include <iostream>

#include "nv_merge.h"

int main(int argc, char** argv) {
  return itemweld::RunItemweld(argc, argv, std::cout);
}
