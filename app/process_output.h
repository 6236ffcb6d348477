// The program's standard output and standard error, and the end of the process.
//
// With the console of ECHOPLUME_SERVER_CONSOLE (console_window.h) both streams
// go through pipes: a thread of its own copies everything on to where the
// streams went before (a terminal, a log, the session's journal) and hands it
// to the console line by line, so nothing is lost either way.
#pragma once

#include <functional>
#include <string>

// Once, before other threads write: redirects both streams, makes them
// unbuffered, and from then on calls `line` on the copying thread with each
// line written (line end included; a last line without one at the end).
// False when the pipes or the thread could not be had; the streams stay as
// they were.
bool TeeOutput(std::function<void(std::string line)> line);

// Ends the process at once with `code`, after everything written so far has
// reached standard output and standard error. Static objects are not
// destroyed: worker threads may still be using them.
[[noreturn]] void EndProcess(int code);
