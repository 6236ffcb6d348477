/*
 * Ignores SIGXFSZ process-wide; programs started with exec inherit that.
 */
#include "app/process_signals.h"

#include <csignal>

void IgnoreFileSizeLimitSignal() {
  signal(SIGXFSZ, SIG_IGN);
}
