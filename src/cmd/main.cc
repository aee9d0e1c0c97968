// The kestro program: runs the command line and exits with its code.
#include <iostream>
#include <string>
#include <vector>

#include "cmd/run.h"
#include "platform/environment.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  kestro::platform::IgnoreSigpipe();
  // Orphans of the commands kestro runs stay within reach of their kill; an
  // old kernel without the feature leaves them to init.
  (void)kestro::platform::BecomeChildSubreaper();
  std::vector<std::string> args(argc > 1 ? argv + 1 : argv, argc > 1 ? argv + argc : argv);
  int code = kestro::cmd::Run(args, std::cout, std::cerr);
  std::cout.flush();
  return code;
}
