/*
 * Reads on/off settings from the environment; an unset variable counts as off.
 */
#include "capture/environment_switch.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

bool EnvironmentSwitchOn(const char* name) {
  const char* value = getenv(name);
  return value && (strcmp(value, "1") == 0 || strcasecmp(value, "on") == 0);
}
