// Registration with a Node-API host that may be absent. A plain program that
// links the libraries has no host, so the host's napi_module_register is a
// null weak reference there. The libraries are linked with
// --wrap=napi_module_register, which sends their load-time registration
// through this function: it registers the module when a host is in the
// process and does nothing otherwise.
#include <node_api.h>

extern "C" {

void __real_napi_module_register(napi_module *module) __attribute__((weak));

void __wrap_napi_module_register(napi_module *module) {
    if (__real_napi_module_register != nullptr) __real_napi_module_register(module);
}

}  // extern "C"
