#include <dlfcn.h>

#include <mutex>

#include "app/cli/line_service.h"
#include "support/path.h"

namespace prov {
namespace {

// The module stays loaded for the program's life: servers made by it may be alive until
// the end, and unloading code that static destructors still point into is never safe.
struct Module {
    std::once_flag once;
    LineServiceFactory create = nullptr;
    std::string error;
};

Module& LoadedModule() {
    static Module module;
    std::call_once(module.once, [] {
        const std::string path = GetModuleDir() + kLineServiceModule;
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = ::dlerror();
            module.error = "cannot load the line server (" + (why ? std::string(why) : path) + ")";
            return;
        }
        void* entry = ::dlsym(handle, kLineServiceEntry);
        if (entry == nullptr) {
            module.error = path + " is not the line server: no " + kLineServiceEntry;
            return;
        }
        module.create = reinterpret_cast<LineServiceFactory>(entry);
    });
    return module;
}

}  // namespace

std::unique_ptr<LineService> LoadLineService(const journal::web::ServerOptions& options,
                                             const journal::web::SourceOpener& open,
                                             const journal::web::UtcNow& now, std::string& error) {
    Module& module = LoadedModule();
    if (module.create == nullptr) {
        error = module.error;
        return nullptr;
    }
    return std::unique_ptr<LineService>(module.create(options, open, now));
}

}  // namespace prov
