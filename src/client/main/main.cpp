// zuln: the back-end process. Start-up runs the subsystems in their fixed order; each step is
// added here as its subsystem is built.
#include <cstdio>

int main() {
  std::fprintf(stderr, "zuln: no subsystem is started yet\n");
  return 0;
}
