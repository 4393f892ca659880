#pragma once
// Process-wide mutexes a forked child finds free.
//
// A child forked while another thread held a process-wide mutex would wait
// for it forever at its first use: that thread does not exist in the child.
// No thread of the child holds any, so a registered mutex is made afresh
// where it lies in every child (the data it guards is as the fork found it).

#include <mutex>

namespace vornakel {

// Registers `m`, which lives for the process, for renewal in every child
// forked from now on.
void renew_in_forked_child(std::mutex& m) noexcept;

}  // namespace vornakel
