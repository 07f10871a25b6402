// libskip-waits: preloaded into the program under a harness that runs it
// thousands of times (scripts/power-loss-states), it answers every pause at
// once. The program's pauses wait for device nodes and for the kernel to
// settle; in the device world the nodes are made before the call that
// needs them returns, so a pause changes when a write is sent, never which
// writes are sent or in what order. The preload is taken out of the
// environment at load, so the tools the program starts run as they are.
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

extern "C" {

__attribute__((constructor)) static void TakeOutOfTheEnvironment() { unsetenv("LD_PRELOAD"); }

unsigned int sleep(unsigned int) { return 0; }

int usleep(useconds_t) { return 0; }

int nanosleep(const struct timespec*, struct timespec* rem) {
  if (rem) rem->tv_sec = rem->tv_nsec = 0;
  return 0;
}

int clock_nanosleep(clockid_t, int, const struct timespec*, struct timespec* rem) {
  if (rem) rem->tv_sec = rem->tv_nsec = 0;
  return 0;
}
}
