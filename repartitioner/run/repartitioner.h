#pragma once

// The entry point of the repartitioner: parses the command line, runs the
// check and, in normal mode, the repartition sequence. Returns the exit status.
int RepartitionerMain(int argc, char** argv);
