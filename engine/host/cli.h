#pragma once
// The command line: parseArgs fills Options; usage prints the usage text.
#include "host/options.h"

namespace virel {

enum ParseStatus { kParseRun = 0, kParseExit = 1, kParseError = 2 };

// Reads argv left to right, a later option overriding an earlier one. kParseExit after
// --help or --version (their text has been printed); kParseError after a command-line error
// (its message is on stderr). Start-up turns kParseExit into status 0 and kParseError into 2.
int parseArgs(int argc, char** argv, Options& options);

void usage();

const char* buildStamp();

}  // namespace virel
