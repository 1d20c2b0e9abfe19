// The class registry shared by the client and its plug-ins. It lives in its own shared library so
// that a library opened with dlopen finds the very registry the client reads, whatever the
// executable exports.
#include "quillet/plugin.h"

#include <algorithm>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <mutex>
#include <vector>

namespace {

// Libraries may be opened from any thread, and their constructors register from there.
std::mutex& RegistryLock() {
    static std::mutex lock;
    return lock;
}

std::vector<const QuilletPluginClass*>& Registry() {
    static std::vector<const QuilletPluginClass*> classes;
    return classes;
}

const QuilletPluginClass* FindLocked(const char* name) {
    for (const QuilletPluginClass* pluginClass : Registry())
        if (std::strcmp(pluginClass->Name, name) == 0)
            return pluginClass;
    return nullptr;
}

// The loaded object an address belongs to; null when it belongs to none.
const link_map* LibraryOf(const void* address) {
    Dl_info info;
    void* map = nullptr;
    if (dladdr1(address, &info, &map, RTLD_DL_LINKMAP) == 0)
        return nullptr;
    return static_cast<const link_map*>(map);
}

} // namespace

extern "C" {

int QuilletRegisterClass(const QuilletPluginClass* pluginClass) {
    if (pluginClass == nullptr || pluginClass->Name == nullptr || *pluginClass->Name == '\0')
        return -1;
    const std::lock_guard guard(RegistryLock());
    const QuilletPluginClass* existing = FindLocked(pluginClass->Name);
    if (existing != nullptr)
        return existing == pluginClass ? 0 : -1;
    Registry().push_back(pluginClass);
    return 0;
}

void QuilletUnregisterClass(const QuilletPluginClass* pluginClass) {
    const std::lock_guard guard(RegistryLock());
    std::erase(Registry(), pluginClass);
}

const QuilletPluginClass* QuilletFindClass(const char* name) {
    if (name == nullptr)
        return nullptr;
    const std::lock_guard guard(RegistryLock());
    return FindLocked(name);
}

void QuilletUnregisterLibraryClasses(void* libraryHandle) {
    link_map* library = nullptr;
    if (libraryHandle == nullptr || dlinfo(libraryHandle, RTLD_DI_LINKMAP, &library) != 0)
        return;
    const std::lock_guard guard(RegistryLock());
    std::erase_if(Registry(), [library](const QuilletPluginClass* pluginClass) {
        return LibraryOf(pluginClass) == library;
    });
}

} // extern "C"
