// A tiny program that uses the library the way another project would.
#include <iostream>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_ridizirad/version.hpp"

int main() {
  try {
    throw zintra_core::ValueError("caught across the library boundary");
  } catch (const zintra_core::Exception& e) {
    std::cout << "zintra_ridizirad " << zintra_ridizirad::version() << ": " << e.class_name() << ": "
              << e.what() << "\n";
  }
  return 0;
}
