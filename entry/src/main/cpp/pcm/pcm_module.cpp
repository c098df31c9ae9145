// The script module "vesper_pcm". Its functions (open, read, close) are not
// built yet: the module registers and exports nothing else.
#include "../napi/napi_layer.h"

namespace {

napi_value register_functions(napi_env, napi_value exports) { return exports; }

napi_module pcm_module = {
    1,                   // nm_version
    0,                   // nm_flags
    nullptr,             // nm_filename
    register_functions,  // nm_register_func
    "vesper_pcm",        // nm_modname
    nullptr,             // nm_priv
    {nullptr},           // reserved
};

}  // namespace

extern "C" __attribute__((constructor, visibility("default"))) void RegisterVesperPcmModule(void) {
    napi_module_register(&pcm_module);
}
