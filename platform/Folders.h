#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Where the client keeps its files. Run from a build or run folder it keeps today's layout: the
// current folder holds Main.INI and Drafts/, its parent Res/, Cache/ and Plugins/. Installed
// (the program in <prefix>/bin with <prefix>/share/quillet/Res) it follows the XDG folders and
// runs in a folder of its data folder laid out the same way, so the relative names of Main.INI
// keep their meaning.
namespace quillet {

struct TFolderLayout {
    bool Installed = false;
    std::filesystem::path Config;    // Main.INI
    std::filesystem::path Cache;     // pictures and timelines
    std::filesystem::path Data;      // drafts and plug-ins; the installed client runs in Data/run
    std::filesystem::path Resources; // <prefix>/share/quillet/Res
};

// Reads one environment variable; nullopt when unset.
using TEnvironment = std::function<std::optional<std::string>(std::string_view)>;

// The process's own environment, and the folder of the running program.
TEnvironment ProcessEnvironment();
std::filesystem::path ProgramFolder();

// Installed when ProgramFolder/../share/quillet/Res is a folder; each XDG_*_HOME counts when
// set to an absolute path, else $HOME/.config, $HOME/.cache and $HOME/.local/share.
TFolderLayout DecideFolderLayout(const std::filesystem::path& programFolder,
                                 const TEnvironment& environment);

// For an installed layout: creates the folders (0700), makes files private from now on (umask
// 077), links Data/Res, Data/Cache and Data/run/Main.INI to their places and enters Data/run.
// A run-folder layout is left as it is. Throws EFileError when a folder cannot be made.
void EnterFolderLayout(const TFolderLayout& layout);

} // namespace quillet
