// Start-up of the desktop program, once, before any worker thread exists:
// the command line, the single default instance, the console, the process
// priority, then the main window's modal run; the process ends with it.
//
// Process priority: the Windows program asks for the high priority class;
// here the process asks for nice -10, which an ordinary user is refused (the
// warning says so, and the program runs on). The dynamic priority boost and
// the 1 ms timer resolution have no Linux counterpart: Linux has no boost to
// switch off, and its timers are fine-grained already.
#pragma once

#include <cstdint>

#include "app/single_instance.h"

class CEchoplumeServerApp {
 public:
  // The whole run; returns only for a help option or a second instance, with
  // the exit status.
  int Run(int argc, char** argv);

  uint16_t port = 0;  // the command line's; 0 when none was given
  InstanceLock instanceMutex;
  RaiseRequests raiseRequests;  // while holding instanceMutex
};
