#pragma once

// True when the environment variable `name` reads "1" or "on" (any case).
bool EnvironmentSwitchOn(const char* name);
