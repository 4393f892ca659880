#pragma once
// Console output that bypasses every buffer of the embedding program.

#include <string_view>

namespace vornakel {

// Writes the text to file descriptor 1 at once, retrying interrupted and
// partial writes. A stream that refuses the bytes (closed, full disk) loses
// them: console output never fails its caller.
void write_stdout(std::string_view text) noexcept;

}  // namespace vornakel
