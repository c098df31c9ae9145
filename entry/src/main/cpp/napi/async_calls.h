// Promise-returning calls on handles, run on the host's worker threads.
//
// A module makes an AsyncCall with a record of its own (the call's data) and
// the three steps below. The script gets a Promise at once. Calls on one
// handle from one script environment wait in a queue of their own and run one
// at a time, in the order they were made, so a script may fire many at once;
// calls on different handles run side by side. A call runs with its handle's
// record held as a serialised use of the registry (handle_registry.h), so
// calls from other script threads on the same handle take turns with it too.
//
// Closing a handle while calls wait on it: the waiting calls are rejected
// with kClosedMessage, the running one finishes and settles normally, and the
// record is destroyed after it.
//
// When a script environment is torn down (a Worker ends, the process exits)
// its waiting calls are dropped without running, its running calls are asked
// to stop (their stop flag is set), and the handles that belong to it alone
// (handle_registry.h) are closed; their records go once the running calls
// have returned. A host may wait for running work before it tears an
// environment down: long work is therefore done in parts, and between parts
// a call whose environment can no longer run script is not continued.
#ifndef VESPER_NAPI_ASYNC_CALLS_H
#define VESPER_NAPI_ASYNC_CALLS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include <node_api.h>

#include "handle_registry.h"

namespace vesper::napi {

// The rejection of a call whose handle was closed before the call could run.
inline constexpr char kClosedMessage[] = "句柄已关闭";
// The rejection of a call that could not be queued or whose result could not
// be made into a script value.
inline constexpr char kNoMemoryMessage[] = "内存不足";

// The host's scheduling class of a call: a translation the user waits
// for, or an open or a read that can take its time.
enum class AsyncQos { kUserInitiated, kUtility };

// What one kind of call does with its data.
struct AsyncCallSteps {
    // On a worker thread: the work itself. object is the handle's record, or
    // null when the handle was not live when the call was made. Touches no
    // script value and throws nothing.
    void (*run)(void *data, void *object);
    // On the script thread, after run: resolves or rejects the deferred and
    // returns the status of that step (anything but napi_ok means that the
    // environment can no longer run script).
    napi_status (*settle)(napi_env env, napi_deferred deferred, void *data);
    // Frees the data; called once for every call, whether it ran or not.
    void (*release)(void *data);
    // Optional, in place of run: one part of the work, on a worker thread
    // under the same rules. Returns true when more remains; the next part
    // then runs after a visit to the script thread, unless the environment
    // can no longer run script by then. stop is set when the environment is
    // torn down: the work should end as soon as it can, and its result is
    // never settled.
    bool (*run_part)(void *data, void *object, const std::atomic<bool> &stop);
    // How urgent the work is, where the host schedules by it (OpenHarmony's
    // napi_queue_async_work_with_qos); other hosts queue every call alike.
    AsyncQos qos = AsyncQos::kUserInitiated;
};

struct AsyncEnv;

// The calls of one module, over every script environment that has loaded it.
struct AsyncCalls {
    HandleRegistry *registry;  // the module's live handles
    const char *name;          // names the calls in the host's diagnostics
    std::mutex mutex;          // guards envs
    std::unordered_map<napi_env, AsyncEnv *> envs;
    std::atomic<int64_t> next_own_queue{-1};  // counts down: handles are positive
};

// Prepares env for calls (at the module's registration there): the queues of
// the environment and a hook that drops them when it is torn down.
void async_calls_attach(AsyncCalls &calls, napi_env env);

// Queues a call on handle and returns its Promise. Takes data: release runs
// on it once, also when the call cannot be made (the Promise is then
// rejected with kNoMemoryMessage, or undefined is returned when the host
// cannot make a Promise at all).
napi_value async_call(AsyncCalls &calls, napi_env env, int64_t handle, const AsyncCallSteps *steps, void *data);

// Rejects, with kClosedMessage, the calls of env that wait on handle. For use
// right after the handle has been closed; calls of other environments are
// rejected when their turn comes.
void async_calls_close(AsyncCalls &calls, napi_env env, int64_t handle);

// Rejects, with message, the calls of env that wait on handle and were made
// while it was live; the running one is left to finish. For a cancel.
void async_calls_reject_waiting(AsyncCalls &calls, napi_env env, int64_t handle, const char *message);

// A number that names no handle and no other call's queue: a call made on it
// runs at once, beside every other (an open, which has no handle yet).
int64_t async_calls_own_queue(AsyncCalls &calls);

// A Promise already resolved with value.
napi_value resolved_promise(napi_env env, napi_value value);
// A Promise already rejected with an Error whose message is text.
napi_value rejected_promise(napi_env env, const char *text);
// Rejects deferred with an Error whose message is the UTF-8 text and whose
// code is the name of the text's failure code ("VESPER_CLOSED").
napi_status reject_with_message(napi_env env, napi_deferred deferred, const char *text, size_t length);

}  // namespace vesper::napi

#endif
