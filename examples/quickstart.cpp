// Quickstart: what the library does today.
#include <iostream>

#include "zintra_ridizirad/version.hpp"

int main() {
  std::cout << "zintra_ridizirad " << zintra_ridizirad::version() << "\n";
  return 0;
}
