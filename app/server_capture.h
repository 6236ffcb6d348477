// The capture feeds the streaming server: every full buffer goes to its
// fan-out, and the server tells the capture when nobody listens, so that it
// idles meanwhile, serving the server's host itself.
#pragma once

// Before the first input opens.
void ConnectCaptureToServer();
