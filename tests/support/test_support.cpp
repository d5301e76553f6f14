// Shared test support library (loopback fake servers and fixtures live beside this file).
namespace zintra_test_support {
int linked() { return 0; }
}  // namespace zintra_test_support
