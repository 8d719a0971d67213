// idler: waits until a signal ends it. No handlers are installed, so only a
// signal whose default action ends a process ends it; ignored, stopping and
// continuing signals leave it waiting.

#include <unistd.h>

int main() {
  pause();
  return 0;
}
