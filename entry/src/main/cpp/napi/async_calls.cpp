#include "async_calls.h"

#include <cstring>
#include <deque>
#include <new>

#include "error_codes.h"
#include "napi_layer.h"

namespace vesper::napi {

// One call, from the moment it is made until it has settled.
struct AsyncCall {
    AsyncEnv *home = nullptr;
    int64_t handle = 0;
    const AsyncCallSteps *steps = nullptr;
    void *data = nullptr;
    napi_deferred deferred = nullptr;
    napi_async_work work = nullptr;  // made when the call's turn comes, and for each further part
    HandleUse *held = nullptr;       // the record, from the first part until the call is released
    std::atomic<bool> stop{false};   // set when the environment is torn down
    bool live_when_made = false;     // the handle was live when the script made the call
    bool closed = false;             // ... and was closed before the call could run
    bool failed = false;             // the worker could not take the handle's record
    bool more = false;               // the last part left more to do
};

// The calls of one script environment on one handle.
struct HandleCalls {
    std::deque<AsyncCall *> waiting;
    bool running = false;  // one call has been handed to the host's workers
    AsyncCall *current = nullptr;  // that call
};

// The calls of one script environment. Touched only on that environment's
// thread: by the module functions, the completions and the teardown hook.
struct AsyncEnv {
    napi_env env = nullptr;
    AsyncCalls *owner = nullptr;
    std::unordered_map<int64_t, HandleCalls> handles;
    int holds = 1;         // the environment's own until its teardown, and one per running call
    bool ended = false;    // torn down, or can no longer run script: nothing more starts
};

namespace {

void release_call(AsyncCall *call) {
    call->steps->release(call->data);
    delete call->held;  // may destroy a record closed meanwhile
    delete call;
}

void drop_hold(AsyncEnv *home) {
    if (--home->holds == 0) delete home;
}

napi_status reject_text(napi_env env, napi_deferred deferred, const char *text) {
    return reject_with_message(env, deferred, text, std::strlen(text));
}

// Rejects every waiting call of the environment, which has ended: the
// rejections cannot reach script any more, but they free what the host
// keeps for each Promise where it still can.
void drop_waiting(AsyncEnv *home) {
    for (auto &[handle, queue] : home->handles) {
        for (AsyncCall *call : queue.waiting) {
            reject_text(home->env, call->deferred, kClosedMessage);
            release_call(call);
        }
        queue.waiting.clear();
    }
}

bool run_steps(AsyncCall *call, void *object) {
    if (call->steps->run_part != nullptr) return call->steps->run_part(call->data, object, call->stop);
    call->steps->run(call->data, object);
    return false;
}

void execute_call(napi_env, void *data) {
    auto *call = static_cast<AsyncCall *>(data);
    // A call made on a number that was no handle then runs without a record,
    // even if that number has been handed out since.
    if (!call->live_when_made) {
        call->more = run_steps(call, nullptr);
        return;
    }
    try {
        // The first part takes the record for the whole call; every part
        // takes its turn with the serialised uses of the handle.
        if (call->held == nullptr) {
            call->held = new HandleUse(*call->home->owner->registry, call->handle, false, call->home->env);
        }
        if (call->held->object == nullptr) {
            call->closed = true;
            return;
        }
        std::lock_guard<std::mutex> turn(call->held->entry->serial);
        call->more = run_steps(call, call->held->object);
    } catch (...) {
        call->failed = true;
    }
}

// False once env can no longer run script (a Worker being terminated, an
// environment being torn down): the host then refuses the calls that might.
// An own property of the global object is asked for, which runs no script
// (no getter, no proxy trap).
bool runs_script(napi_env env) {
    napi_value global = nullptr;
    napi_value key = nullptr;
    bool has = false;
    return napi_get_global(env, &global) == napi_ok && global != nullptr &&
           napi_create_string_utf8(env, "Promise", NAPI_AUTO_LENGTH, &key) == napi_ok && key != nullptr &&
           napi_has_own_property(env, global, key, &has) == napi_ok;
}

bool submit(AsyncEnv *home, AsyncCall *call);

void start_next(AsyncEnv *home, int64_t handle);

void complete_call(napi_env env, napi_status status, void *data) {
    auto *call = static_cast<AsyncCall *>(data);
    AsyncEnv *home = call->home;
    const int64_t handle = call->handle;
    napi_delete_async_work(env, call->work);
    call->work = nullptr;
    if (status == napi_ok && call->more && !call->closed && !call->failed && !call->stop.load() && !home->ended &&
        runs_script(env)) {
        if (submit(home, call)) return;  // the next part; the call keeps its turn and its hold
        call->failed = true;
    }
    napi_status settled = napi_ok;
    if (status == napi_cancelled || call->closed || call->stop.load()) {
        settled = reject_text(env, call->deferred, kClosedMessage);
    } else if (call->failed) {
        settled = reject_text(env, call->deferred, kNoMemoryMessage);
    } else if (call->more) {
        // Not continued: the environment can no longer run script.
        settled = reject_text(env, call->deferred, kClosedMessage);
    } else {
        settled = call->steps->settle(env, call->deferred, call->data);
    }
    release_call(call);
    // A Promise that cannot be settled means an environment on its way out
    // (a Worker being terminated): the calls still waiting are not started.
    if (settled != napi_ok && !home->ended) {
        home->ended = true;
        drop_waiting(home);
    }
    auto found = home->handles.find(handle);
    if (found != home->handles.end()) {
        found->second.running = false;
        found->second.current = nullptr;
        start_next(home, handle);
    }
    drop_hold(home);
}

bool submit(AsyncEnv *home, AsyncCall *call) {
    napi_value name = make_string(home->env, home->owner->name, std::strlen(home->owner->name));
    if (napi_create_async_work(home->env, nullptr, name, execute_call, complete_call, call, &call->work) != napi_ok) {
        return false;
    }
#ifdef VESPER_OHOS_NAPI
    const napi_qos_t qos = call->steps->qos == AsyncQos::kUtility ? napi_qos_utility : napi_qos_user_initiated;
    const napi_status queued = napi_queue_async_work_with_qos(home->env, call->work, qos);
#else
    const napi_status queued = napi_queue_async_work(home->env, call->work);
#endif
    if (queued != napi_ok) {
        napi_delete_async_work(home->env, call->work);
        call->work = nullptr;
        return false;
    }
    return true;
}

// Hands the next waiting call of handle to the host's workers, unless one is
// running; calls whose handle has been closed since are rejected on the way.
void start_next(AsyncEnv *home, int64_t handle) {
    auto found = home->handles.find(handle);
    if (found == home->handles.end()) return;
    HandleCalls &queue = found->second;
    while (!home->ended && !queue.running && !queue.waiting.empty()) {
        AsyncCall *call = queue.waiting.front();
        queue.waiting.pop_front();
        if (call->live_when_made && !registry_is_live(*home->owner->registry, call->handle)) {
            reject_text(home->env, call->deferred, kClosedMessage);
            release_call(call);
            continue;
        }
        if (submit(home, call)) {
            queue.running = true;
            queue.current = call;
            ++home->holds;
            return;
        }
        reject_text(home->env, call->deferred, kNoMemoryMessage);
        release_call(call);
    }
    if (!queue.running && queue.waiting.empty()) home->handles.erase(found);
}

// The environment is being torn down: its waiting calls never run; running
// ones are asked to stop, and the last of them frees the queues. The handles
// that belong to it alone are closed.
void tear_down(void *arg) {
    auto *home = static_cast<AsyncEnv *>(arg);
    {
        std::lock_guard<std::mutex> lock(home->owner->mutex);
        auto found = home->owner->envs.find(home->env);
        if (found != home->owner->envs.end() && found->second == home) home->owner->envs.erase(found);
    }
    home->ended = true;
    for (auto &[handle, queue] : home->handles) {
        if (queue.current != nullptr) queue.current->stop.store(true);
    }
    drop_waiting(home);
    try {
        registry_close_home(*home->owner->registry, home->env);
    } catch (...) {
        // Out of memory: the records stay until the process ends.
    }
    drop_hold(home);
}

AsyncEnv *find_env(AsyncCalls &calls, napi_env env) {
    std::lock_guard<std::mutex> lock(calls.mutex);
    auto found = calls.envs.find(env);
    return found == calls.envs.end() ? nullptr : found->second;
}

// The environment's queues, made (with their teardown hook) on first use.
AsyncEnv *env_calls(AsyncCalls &calls, napi_env env) {
    std::lock_guard<std::mutex> lock(calls.mutex);
    auto found = calls.envs.find(env);
    if (found != calls.envs.end()) return found->second;
    auto *home = new AsyncEnv();
    home->env = env;
    home->owner = &calls;
    try {
        calls.envs.emplace(env, home);
    } catch (...) {
        delete home;
        throw;
    }
    napi_add_env_cleanup_hook(env, tear_down, home);
    return home;
}

}  // namespace

void async_calls_attach(AsyncCalls &calls, napi_env env) {
    try {
        env_calls(calls, env);
    } catch (...) {
        // The first call tries again.
    }
}

napi_value async_call(AsyncCalls &calls, napi_env env, int64_t handle, const AsyncCallSteps *steps, void *data) {
    napi_deferred deferred = nullptr;
    napi_value promise = nullptr;
    if (napi_create_promise(env, &deferred, &promise) != napi_ok) {
        steps->release(data);
        return make_undefined(env);
    }
    auto *call = new (std::nothrow) AsyncCall();
    if (call == nullptr) {
        steps->release(data);
        reject_text(env, deferred, kNoMemoryMessage);
        return promise;
    }
    call->handle = handle;
    call->steps = steps;
    call->data = data;
    call->deferred = deferred;
    try {
        AsyncEnv *home = env_calls(calls, env);
        call->home = home;
        call->live_when_made = registry_is_live(*calls.registry, handle);
        home->handles[handle].waiting.push_back(call);
        start_next(home, handle);
    } catch (...) {
        reject_text(env, deferred, kNoMemoryMessage);
        release_call(call);
    }
    return promise;
}

void async_calls_reject_waiting(AsyncCalls &calls, napi_env env, int64_t handle, const char *message) {
    AsyncEnv *home = find_env(calls, env);
    if (home == nullptr) return;
    auto found = home->handles.find(handle);
    if (found == home->handles.end()) return;
    HandleCalls &queue = found->second;
    std::deque<AsyncCall *> kept;
    for (AsyncCall *call : queue.waiting) {
        if (call->live_when_made) {
            reject_text(env, call->deferred, message);
            release_call(call);
        } else {
            kept.push_back(call);  // made on no handle: runs as such, in its turn
        }
    }
    queue.waiting.swap(kept);
    if (!queue.running && queue.waiting.empty()) home->handles.erase(found);
}

void async_calls_close(AsyncCalls &calls, napi_env env, int64_t handle) {
    async_calls_reject_waiting(calls, env, handle, kClosedMessage);
}

int64_t async_calls_own_queue(AsyncCalls &calls) { return calls.next_own_queue.fetch_sub(1); }

napi_value resolved_promise(napi_env env, napi_value value) {
    napi_deferred deferred = nullptr;
    napi_value promise = nullptr;
    if (napi_create_promise(env, &deferred, &promise) != napi_ok) return make_undefined(env);
    napi_resolve_deferred(env, deferred, value);
    return promise;
}

napi_value rejected_promise(napi_env env, const char *text) {
    napi_deferred deferred = nullptr;
    napi_value promise = nullptr;
    if (napi_create_promise(env, &deferred, &promise) != napi_ok) return make_undefined(env);
    reject_text(env, deferred, text);
    return promise;
}

napi_status reject_with_message(napi_env env, napi_deferred deferred, const char *text, size_t length) {
    napi_value message = make_string(env, text, length);
    napi_value error = nullptr;
    if (napi_create_error(env, nullptr, message, &error) != napi_ok || error == nullptr) {
        return napi_reject_deferred(env, deferred, message);
    }
    const char *name = error_code_name(error_code_of(std::string_view(text, length)));
    napi_value code = make_string(env, name, std::strlen(name));
    if (code != nullptr) napi_set_named_property(env, error, "code", code);
    return napi_reject_deferred(env, deferred, error);
}

}  // namespace vesper::napi
