#pragma once
// Console output that bypasses every buffer of the embedding program.

#include <string_view>

namespace vornakel {

// Writes the text to file descriptor 1 at once, retrying interrupted and
// partial writes. A stream that refuses the bytes (closed, full disk) loses
// them: console output never fails its caller.
void write_stdout(std::string_view text) noexcept;
// The same to file descriptor 2: warnings that must reach the user even when
// no caller is left to take an error (a process at its end).
void write_stderr(std::string_view text) noexcept;

}  // namespace vornakel
