#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "service/cli.h"

int main(int argc, char** argv) {
  const int code = pomu::service::main_entry(std::vector<std::string>(argv, argv + argc));
  // The pipe server's threads are detached and may still be answering: end the process
  // without tearing down the statics they use. Everything written is flushed first.
  std::fflush(nullptr);
  std::_Exit(code);
}
