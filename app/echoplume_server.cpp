// EchoplumeServer: the desktop program.
#include "app/echoplume_server_app.h"
#include "app/process_signals.h"

int main(int argc, char** argv) {
  IgnoreFileSizeLimitSignal();
  static CEchoplumeServerApp app;
  // Returns only for early exits; a run with the window ends inside.
  return app.Run(argc, argv);
}
