#pragma once
// Writes this process holds back for a table directory (an image's box
// puts, gathered into long runs) are made before the table is read or
// copied through another way, as the holder's own reads make them. The
// holder registers itself when it first holds any.

#include <filesystem>

namespace vornakel {

struct HeldWritesHooks {
    // Whether anything is held at all: cheap, called before every read.
    bool (*any)() noexcept;
    // Makes what is held for the table at `dir`; throws what the holder throws.
    void (*write)(const std::filesystem::path& dir);
};

void set_held_writes_hooks(HeldWritesHooks hooks) noexcept;

// What is held for the table at `dir`, made; nothing when nothing is held.
void write_held_writes(const std::filesystem::path& dir);

// Whether write_held_writes may have anything to do.
bool held_writes_pending() noexcept;

}  // namespace vornakel
