#pragma once

// Start-up duties every program of ours has, before it opens anything.

// Makes sure descriptors 0, 1 and 2 are open (to the null device when they
// were not). A program started with one of them closed would hand that number
// to the first file or port it opens, and its own output would go there: into
// the update file, or onto the serial line.
void EnsureStandardDescriptors();
