// EchoplumeServer: the desktop program.
#include "app/echoplume_server_app.h"

int main(int argc, char** argv) {
  static CEchoplumeServerApp app;
  return app.Run(argc, argv);
}
