// The handles a module has handed to the script side and not yet closed.
//
// Handles are numbers counted up from the registry's first_handle, never
// reused within the process: a closed handle cannot come back as another
// record's, even when the next record lands at the same address. A script
// number is looked up here before it is used: a number that is not live (never
// handed out, closed, forged) counts as no handle, so the script side cannot
// make a module touch memory that is not one of its records. A use holds the
// record for its duration; a close from another script thread takes the handle
// away at once, and the record is destroyed when the last use has ended.
//
// A handle may belong to the script environment that opened it (its home)
// until a use from another environment shares it: when an environment ends,
// the handles that still belong to it alone are closed, since nothing else
// has reached them, and a Worker that ends without closing what it opened
// would otherwise leave its records behind for the life of the process.
#ifndef VESPER_NAPI_HANDLE_REGISTRY_H
#define VESPER_NAPI_HANDLE_REGISTRY_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace vesper::napi {

struct LiveHandle {
    void *object = nullptr;
    const void *home = nullptr;  // the environment it belongs to; null: none, or shared
    int uses = 0;          // uses running on the record
    bool closing = false;  // closed while in use: the last use destroys it
    std::mutex serial;     // held by serialised uses, one at a time
};

struct HandleRegistry {
    void (*destroy)(void *object);  // releases one record
    int64_t next_handle;            // the next number handed out; modules start apart
    std::mutex mutex;
    std::unordered_map<int64_t, std::unique_ptr<LiveHandle>> handles;
};

// Registers a record and returns its handle; 0 when it cannot be registered,
// and the record is then destroyed. A null object gives 0. home, when not
// null, is the environment the handle belongs to.
int64_t registry_add(HandleRegistry &registry, void *object, const void *home = nullptr);

// True while handle is live: handed out and not yet closed.
bool registry_is_live(HandleRegistry &registry, int64_t handle);

// Closes a handle: it stops being live at once; the record is destroyed now,
// or when its last use ends. Nothing happens for a handle that is not live.
void registry_close(HandleRegistry &registry, int64_t handle);

// Closes, as registry_close does, every live handle that belongs to home
// alone; for an environment that is ending. Returns how many it closed.
size_t registry_close_home(HandleRegistry &registry, const void *home);

// One use of a live handle. object is null when the handle is not live. A
// serialised use waits until other serialised uses of the same handle end, so
// a record that must not be used by two threads at once is safe from scripts
// that try. user, when not null, is the environment making the use: a use
// from another environment than the handle's home shares the handle.
struct HandleUse {
    HandleRegistry *registry = nullptr;
    int64_t handle = 0;
    LiveHandle *entry = nullptr;
    void *object = nullptr;
    bool serialised = false;

    HandleUse(HandleRegistry &registry, int64_t handle, bool serialised, const void *user = nullptr);
    ~HandleUse();
    HandleUse(const HandleUse &) = delete;
    HandleUse &operator=(const HandleUse &) = delete;
};

}  // namespace vesper::napi

#endif
