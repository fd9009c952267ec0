#include <string>
#include <vector>

#include "service/cli.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  return pomu::service::main_entry(args);
}
