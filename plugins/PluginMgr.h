#pragma once

#include <memory>
#include <optional>
#include <quillet/plugin.h>
#include <string>
#include <string_view>
#include <vector>

namespace quillet {

// Where plug-ins lie when [Path] Plugins_Path is absent.
inline constexpr std::string_view DefaultPluginsPath = "../Plugins/";
// Every plug-in file is its package name with this extension.
inline constexpr std::string_view PluginFileExtension = ".bpl";

// One loaded plug-in. The four texts belong to the library and are valid only while it is
// loaded; copies carry the same pointers. A text the plug-in left out is null.
struct TPlugin {
    std::string PackageName; // the file's base name, also its key in [Plugin]
    void* PackageHandle = nullptr;
    const char* InfoAuthor = nullptr;
    const char* InfoDescription = nullptr;
    const char* InfoClassName = nullptr;
    const char* InfoName = nullptr;
    const QuilletPluginClass* PluginClass = nullptr; // null when no class has that name
};

// A plug-in text for display: "" for a null pointer.
std::string_view PluginText(const char* text);

// The installed plug-ins: the rows of [Plugin] in the configuration, the files in PluginPath and
// the libraries loaded from them. A plug-in that cannot be loaded is left out of the list
// silently; its row stays, so it is tried again on the next LoadAll.
class TPluginManager {
public:
    // Reads PluginPath from IniFile, which must be loaded. Nothing is loaded yet.
    TPluginManager();
    TPluginManager(const TPluginManager&) = delete;
    TPluginManager& operator=(const TPluginManager&) = delete;
    // Unloads every library.
    ~TPluginManager();

    const std::string& PluginPath() const { return m_pluginPath; }
    bool Loaded() const { return m_loaded; }
    int PluginCount() const { return static_cast<int>(m_plugins.size()); }
    // A copy of the record at Index (0-based); Exception when there is none.
    TPlugin GetPlugin(int index) const;

    // Loads PluginPath + Name + ".bpl" and asks it for its information; nothing (and the
    // library closed again) when it cannot be loaded, has no Info or Info fails. A name with a
    // "/", a "\\" or a ".." is refused: a plug-in is never loaded from outside PluginPath.
    std::optional<TPlugin> LoadPlugin(const std::string& packageName) const;
    // Loads every plug-in of [Plugin] in the order of its rows, after those already listed.
    void LoadAll();
    void UnloadAll();
    void Reload();

    // Copies FilePath into PluginPath as BASE.bpl (0600, the folder 0700) unless it lies there
    // already (an existing file is kept) and writes the row BASE=BASE. A failed copy is ignored.
    void Install(const std::string& filePath, bool reload);
    // Removes the row of the plug-in at Index, unloads it and, with DeleteFile, its file (a
    // failed deletion is ignored). An index out of range does nothing.
    void Uninstall(int index, bool deleteFile, bool reload);

private:
    std::string FileOf(std::string_view packageName) const;

    std::vector<TPlugin> m_plugins;
    std::string m_pluginPath;
    bool m_loaded = false;
};

// The process-wide manager: made after the configuration is loaded, released before it is saved.
extern std::unique_ptr<TPluginManager> PluginManager;

} // namespace quillet
