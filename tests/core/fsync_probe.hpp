#pragma once
// Records which files the process makes durable, in order: the test binary
// supplies fsync itself, forwards every call to the kernel and, while
// recording, notes the path behind the descriptor.

#include <string>
#include <vector>

namespace vornakel::test {

void fsync_probe_start();
// The paths fsync'ed since fsync_probe_start, in call order; stops recording.
std::vector<std::string> fsync_probe_stop();

}  // namespace vornakel::test
