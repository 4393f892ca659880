#pragma once
// Records which files the process makes durable, in order: the test binary
// supplies fsync and fdatasync itself, forwards every call to the kernel
// and, while recording, notes the path behind the descriptor. It can also
// fail one fsync (or fdatasync) of a given file.

#include <string>
#include <vector>

namespace vornakel::test {

void fsync_probe_start();
// The paths fsync'ed since fsync_probe_start, in call order; stops recording.
std::vector<std::string> fsync_probe_stop();
// The next fsync of a path ending in `suffix` fails with `err`, as a device
// error is reported to the first fsync after it and to no other.
void fsync_probe_fail_once(std::string suffix, int err);

}  // namespace vornakel::test
