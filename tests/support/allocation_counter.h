// Counts the operator new calls of chosen threads. Linking this in replaces
// the program's global operator new and delete, so a test that uses it is a
// program of its own.
#pragma once

enum class CountedThreads {
  kAllButThis,  // every thread except the one that starts counting
  kOnlyThis,    // only the thread that starts counting
};

// Counts from now on, relative to the calling thread, until StopCounting.
void StartCountingAllocations(CountedThreads which);
void StopCountingAllocations();
// Allocations counted so far, over every counting period.
int CountedAllocations();
