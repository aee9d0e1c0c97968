// The kestro program: runs the command line and exits with its code.
#include <iostream>
#include <string>
#include <vector>

#include "cmd/run.h"
#include "platform/descriptors.h"
#include "platform/environment.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  // A closed standard output loses whatever is written to it: the run must
  // end in failure, not in a silent success.
  if (kestro::platform::ReserveStandardDescriptors()) std::cout.setstate(std::ios::badbit);
  kestro::platform::IgnoreSigpipe();
  // Orphans of the commands kestro runs stay within reach of their kill; an
  // old kernel without the feature leaves them to init.
  (void)kestro::platform::BecomeChildSubreaper();
  std::vector<std::string> args(argc > 1 ? argv + 1 : argv, argc > 1 ? argv + argc : argv);
  int code = kestro::cmd::Run(args, std::cout, std::cerr);
  std::cout.flush();
  if (std::cout.fail() && code == 0) {
    std::cerr << "kestro: writing to standard output failed; the output is lost\n";
    return 1;
  }
  return code;
}
