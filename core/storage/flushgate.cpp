#include "core/storage/flushgate.hpp"

#include <pthread.h>

#include <map>
#include <mutex>
#include <new>

namespace vornakel {

namespace {

template <class G>
struct Gates {
    std::mutex mutex;
    std::map<std::filesystem::path, std::shared_ptr<G>> map;
};

// Never destroyed: a thread still flushing at exit may ask for a gate.
template <class G>
Gates<G>& gates() {
    static Gates<G>* const all = new Gates<G>();
    return *all;
}

// The maps are held across a fork, so that the child never finds one half
// changed by a thread it does not have: their holders only look up or add
// an entry, and never wait while holding them.
void hold_all_before_fork() noexcept {
    gates<Gate>().mutex.lock();
    gates<WriterGate>().mutex.lock();
}

void free_all_in_parent() noexcept {
    gates<WriterGate>().mutex.unlock();
    gates<Gate>().mutex.unlock();
}

// A child forked while another thread held a gate (a TaQL edit holds the
// writers' gate from its read to its flush) would wait for it forever: that
// thread does not exist in the child. No thread of the child holds any, so
// each is made afresh where it lies (buffers keep pointers to them).
template <class G>
void renew_in_child() noexcept {
    Gates<G>& all = gates<G>();
    new (&all.mutex) std::mutex;
    for (auto& entry : all.map)
        if (entry.second) new (entry.second.get()) G;
}

void renew_all_in_child() noexcept {
    renew_in_child<Gate>();
    renew_in_child<WriterGate>();
}

void renew_at_fork() {
    static std::once_flag registered;
    std::call_once(registered, [] { ::pthread_atfork(hold_all_before_fork, free_all_in_parent, renew_all_in_child); });
}

template <class G>
std::shared_ptr<G> gate_of(const std::filesystem::path& dir) {
    renew_at_fork();
    Gates<G>& all = gates<G>();
    std::error_code ec;
    std::filesystem::path key = std::filesystem::canonical(dir, ec);
    if (ec) key = dir;
    std::lock_guard lock(all.mutex);
    auto& slot = all.map[key];
    if (!slot) slot = std::make_shared<G>();
    return slot;
}

}  // namespace

std::shared_ptr<Gate> gate(const std::filesystem::path& dir) { return gate_of<Gate>(dir); }

std::shared_ptr<WriterGate> writer_gate(const std::filesystem::path& dir) { return gate_of<WriterGate>(dir); }

}  // namespace vornakel
