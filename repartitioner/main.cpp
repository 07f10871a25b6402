#include "repartitioner.h"

int main(int argc, char** argv) { return RepartitionerMain(argc, argv); }
