// Stand-in entry point until the console client exists: proves the libraries link.
#include <cstdio>

int main() {
  std::printf("Tessmar 0.51.2: the console client is not built yet.\n");
  return 0;
}
