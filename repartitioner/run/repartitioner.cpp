#include "repartitioner.h"

#include "log.h"

int RepartitionerMain(int, char**) {
  LogMessage("gpt partition enter!\n");
  return 0;
}
