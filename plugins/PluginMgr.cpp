#include "plugins/PluginMgr.h"

#include "core/Global.h"
#include "platform/IniFile.h"
#include "platform/PrivateFiles.h"

#include <algorithm>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace quillet {

std::unique_ptr<TPluginManager> PluginManager;

namespace {

namespace fs = std::filesystem;

constexpr std::string_view PluginSection = "Plugin";

TIniFile& Config() {
    if (!IniFile)
        throw Exception("The configuration is not loaded");
    return *IniFile;
}

// Fills the plug-in's texts from its Info. The block starts zeroed, so a field the plug-in
// leaves alone reads as null, and the plug-in's own pointer to it is never read back.
bool ReadInfo(TPlugin& plugin) {
    const auto info = reinterpret_cast<QuilletInfoProc>(dlsym(plugin.PackageHandle, "Info"));
    if (info == nullptr)
        return false;
    QuilletPluginInfo block{};
    QuilletPluginInfo* pointer = &block;
    try {
        info(&pointer);
    } catch (...) {
        return false;
    }
    plugin.InfoAuthor = block.Author;
    plugin.InfoDescription = block.Description;
    plugin.InfoClassName = block.ClassName;
    plugin.InfoName = block.Name;
    return true;
}

// A bare name: no folder, no way up, nothing absolute.
bool IsPluginName(std::string_view packageName) {
    return !packageName.empty() && packageName.find_first_of("/\\") == std::string_view::npos &&
           packageName.find("..") == std::string_view::npos;
}

// The copy is private to its user like every file the client writes; an existing file stays.
void CopyPrivately(const fs::path& source, const fs::path& target) {
    std::error_code error;
    if (fs::exists(target, error) || fs::equivalent(source, target, error))
        return;
    std::ifstream in(source, std::ios::binary);
    if (!in)
        return;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.bad() && MakePrivateFolder(target.parent_path().string()))
        WritePrivateFile(target.string(), bytes);
}

// The library's classes leave the registry before its memory goes.
void Unload(void* handle) {
    QuilletUnregisterLibraryClasses(handle);
    dlclose(handle);
}

} // namespace

std::string_view PluginText(const char* text) {
    return text == nullptr ? std::string_view() : std::string_view(text);
}

TPluginManager::TPluginManager() {
    m_pluginPath = Config().ReadString("Path", "Plugins_Path", DefaultPluginsPath);
    std::replace(m_pluginPath.begin(), m_pluginPath.end(), '\\', '/');
}

TPluginManager::~TPluginManager() {
    UnloadAll();
}

TPlugin TPluginManager::GetPlugin(int index) const {
    if (index < 0 || index >= PluginCount())
        throw Exception("List index out of bounds (" + std::to_string(index) + ")");
    return m_plugins[static_cast<std::size_t>(index)];
}

// A name without a folder would make dlopen search the system's library folders instead of the
// current directory, so such a name gets "./".
std::string TPluginManager::FileOf(std::string_view packageName) const {
    std::string file = m_pluginPath;
    file += packageName;
    file += PluginFileExtension;
    if (file.find('/') == std::string::npos)
        file.insert(0, "./");
    return file;
}

std::optional<TPlugin> TPluginManager::LoadPlugin(const std::string& packageName) const {
    // A planted [Plugin] row must not reach a library outside the plug-in folder.
    if (!IsPluginName(packageName))
        return std::nullopt;
    TPlugin plugin;
    plugin.PackageName = packageName;
    // RTLD_NOW: a library with a missing symbol fails here, not later inside a call.
    plugin.PackageHandle = dlopen(FileOf(packageName).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (plugin.PackageHandle == nullptr)
        return std::nullopt;
    if (!ReadInfo(plugin)) {
        Unload(plugin.PackageHandle);
        return std::nullopt;
    }
    plugin.PluginClass = QuilletFindClass(plugin.InfoClassName);
    return plugin;
}

void TPluginManager::LoadAll() {
    const TIniFile& config = Config();
    for (const std::string& key : config.ReadSection(PluginSection)) {
        if (std::optional<TPlugin> plugin = LoadPlugin(config.ReadString(PluginSection, key, "")))
            m_plugins.push_back(std::move(*plugin));
    }
    m_loaded = true;
}

void TPluginManager::UnloadAll() {
    const std::vector<TPlugin> plugins = std::move(m_plugins);
    m_plugins.clear();
    m_loaded = false;
    for (const TPlugin& plugin : plugins)
        Unload(plugin.PackageHandle);
}

void TPluginManager::Reload() {
    UnloadAll();
    LoadAll();
}

// The copy never overwrites, so a plug-in file that is there already is kept; that is also the
// case when the file was chosen inside the plug-in folder. The folder is made on first use.
void TPluginManager::Install(const std::string& filePath, bool reload) {
    const std::string base = StripExtension(fs::path(filePath).filename().string());
    if (base.empty())
        return;
    const fs::path target = FileOf(base);
    CopyPrivately(filePath, target);
    Config().WriteString(PluginSection, base, base);
    if (reload)
        Reload();
}

void TPluginManager::Uninstall(int index, bool deleteFile, bool reload) {
    if (index < 0 || index >= PluginCount())
        return;
    const auto position = m_plugins.begin() + index;
    const TPlugin plugin = *position;
    Config().DeleteKey(PluginSection, plugin.PackageName);
    // Out of the list before it is unloaded, so it is unloaded exactly once.
    m_plugins.erase(position);
    Unload(plugin.PackageHandle);
    if (deleteFile) {
        std::error_code ignored;
        fs::remove(FileOf(plugin.PackageName), ignored);
    }
    if (reload)
        Reload();
}

} // namespace quillet
