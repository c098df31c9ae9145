// Registration with a Node-API host that may be absent. A plain program that
// links the libraries has no host, so the host's napi_module_register is a
// null weak reference there. The libraries are linked with
// --wrap=napi_module_register, which sends their load-time registration
// through this function: it registers the module when a host is in the
// process and does nothing otherwise.
#include <node_api.h>

//
// Node.js registers a library's module when its load-time constructor runs,
// which is once per mapping of the library. A library that stays mapped after
// every script environment that loaded it has gone (glibc keeps it mapped
// while threads that touched its thread_local objects live, such as the
// host's worker threads after an async call) is opened again without its
// constructor running; Node.js then calls the library's
// napi_register_module_v1, which registers the module recorded here.

namespace {
napi_module *registered_module = nullptr;
}  // namespace

extern "C" {

void __real_napi_module_register(napi_module *module) __attribute__((weak));

void __wrap_napi_module_register(napi_module *module) {
    registered_module = module;
    if (__real_napi_module_register != nullptr) __real_napi_module_register(module);
}

__attribute__((visibility("default"))) napi_value napi_register_module_v1(napi_env env, napi_value exports) {
    if (registered_module == nullptr || registered_module->nm_register_func == nullptr) return exports;
    return registered_module->nm_register_func(env, exports);
}

}  // extern "C"
