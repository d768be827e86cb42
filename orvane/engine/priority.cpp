#include "orvane/engine/priority.h"

#include <sys/resource.h>

#include <cerrno>

namespace orvane {

void lowerProcessPriority() {
  constexpr int kDesktopNice = 10;
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, 0);
  if (errno == 0 && current >= kDesktopNice) return;  // never raise the priority back
  (void)setpriority(PRIO_PROCESS, 0, kDesktopNice);
}

}  // namespace orvane
