/*
 * Keeps a table from handle numbers to records and decides when a record is destroyed. The table,
 * the use counts and the closing flags change under the registry's mutex, while destroy runs after
 * that mutex is released. Closing an idle handle removes its entry at once; closing one in use
 * marks it, and the HandleUse that brings the count to zero removes it.
 */
#include "handle_registry.h"

#include <vector>

namespace vesper::napi {

int64_t registry_add(HandleRegistry &registry, void *object, const void *home) {
    if (object == nullptr) return 0;
    try {
        auto entry = std::make_unique<LiveHandle>();
        entry->object = object;
        entry->home = home;
        std::lock_guard<std::mutex> lock(registry.mutex);
        const int64_t handle = registry.next_handle;
        registry.handles.emplace(handle, std::move(entry));
        // The number advances after the insert has succeeded, so a failed insert uses up no
        // handle.
        ++registry.next_handle;
        return handle;
    } catch (...) {
        // The lock went with the try block, so destroy runs unlocked here too.
        registry.destroy(object);
        return 0;
    }
}

bool registry_is_live(HandleRegistry &registry, int64_t handle) {
    if (handle == 0) return false;
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto found = registry.handles.find(handle);
    return found != registry.handles.end() && !found->second->closing;
}

void registry_close(HandleRegistry &registry, int64_t handle) {
    if (handle == 0) return;
    void *doomed = nullptr;
    {
        std::lock_guard<std::mutex> lock(registry.mutex);
        auto found = registry.handles.find(handle);
        if (found == registry.handles.end() || found->second->closing) return;
        if (found->second->uses > 0) {
            found->second->closing = true;
            return;
        }
        doomed = found->second->object;
        registry.handles.erase(found);
    }
    registry.destroy(doomed);
}

size_t registry_close_home(HandleRegistry &registry, const void *home) {
    if (home == nullptr) return 0;
    std::vector<void *> doomed;
    size_t closed = 0;
    {
        // In one hold of the lock, so that no use from elsewhere can share a
        // handle after it was found to belong to home alone.
        std::lock_guard<std::mutex> lock(registry.mutex);
        for (auto it = registry.handles.begin(); it != registry.handles.end();) {
            LiveHandle &entry = *it->second;
            if (entry.home != home || entry.closing) {
                ++it;
                continue;
            }
            ++closed;
            if (entry.uses > 0) {
                entry.closing = true;
                ++it;
                continue;
            }
            doomed.push_back(entry.object);
            it = registry.handles.erase(it);
        }
    }
    for (void *object : doomed) registry.destroy(object);
    return closed;
}

HandleUse::HandleUse(HandleRegistry &owner, int64_t number, bool serial, const void *user)
    : registry(&owner), handle(number), serialised(serial) {
    if (handle == 0) return;
    {
        std::lock_guard<std::mutex> lock(registry->mutex);
        auto found = registry->handles.find(handle);
        if (found == registry->handles.end() || found->second->closing) return;
        entry = found->second.get();
        // Counted before the mutex is let go: from here a close can mark the entry but not free
        // it.
        ++entry->uses;
        if (user != nullptr && entry->home != user) entry->home = nullptr;
    }
    // Waited for outside the registry's mutex, so a long use blocks its own handle and not the
    // whole table. A close during the wait still leaves this use its record.
    if (serialised) entry->serial.lock();
    object = entry->object;
}

HandleUse::~HandleUse() {
    if (entry == nullptr) return;
    // Unlocked before the count drops, since at zero the entry and its mutex may be freed. With
    // two uses and a close, the first to end leaves 1 and returns; the second reaches 0 and
    // destroys.
    if (serialised) entry->serial.unlock();
    void *doomed = nullptr;
    {
        std::lock_guard<std::mutex> lock(registry->mutex);
        if (--entry->uses > 0 || !entry->closing) return;
        doomed = entry->object;
        registry->handles.erase(handle);
    }
    registry->destroy(doomed);
}

}  // namespace vesper::napi
