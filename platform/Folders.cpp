#include "platform/Folders.h"

#include "platform/Errors.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillet {

namespace fs = std::filesystem;

namespace {

fs::path XdgFolder(const TEnvironment& environment, std::string_view variable,
                   const fs::path& fallback) {
    // Relative values are invalid by the XDG rules and ignored.
    if (const auto value = environment(variable); value && fs::path(*value).is_absolute())
        return fs::path(*value) / "quillet";
    const auto home = environment("HOME");
    if (!home || home->empty())
        throw EFileError("No home folder: HOME is not set");
    return fs::path(*home) / fallback / "quillet";
}

void MakePrivateFolder(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error || ::chmod(folder.c_str(), 0700) != 0)
        throw EFileError("Unable to create the folder " + folder.string());
}

// A link left by an earlier start stays; anything else in its place is the user's and is kept.
void Link(const fs::path& target, const fs::path& link) {
    std::error_code error;
    if (fs::is_symlink(link, error) && fs::read_symlink(link, error) == target)
        return;
    if (fs::is_symlink(link, error))
        fs::remove(link, error);
    if (fs::exists(link, error))
        return;
    fs::create_symlink(target, link, error);
    if (error)
        throw EFileError("Unable to link " + link.string() + " to " + target.string());
}

} // namespace

TEnvironment ProcessEnvironment() {
    return [](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
}

fs::path ProgramFolder() {
    std::error_code error;
    return fs::read_symlink("/proc/self/exe", error).parent_path();
}

TFolderLayout DecideFolderLayout(const fs::path& programFolder, const TEnvironment& environment) {
    TFolderLayout layout;
    const fs::path resources = programFolder.parent_path() / "share" / "quillet" / "Res";
    std::error_code error;
    if (!fs::is_directory(resources, error))
        return layout;
    layout.Installed = true;
    layout.Resources = resources;
    layout.Config = XdgFolder(environment, "XDG_CONFIG_HOME", ".config");
    layout.Cache = XdgFolder(environment, "XDG_CACHE_HOME", ".cache");
    layout.Data = XdgFolder(environment, "XDG_DATA_HOME", fs::path(".local") / "share");
    return layout;
}

void EnterFolderLayout(const TFolderLayout& layout) {
    if (!layout.Installed)
        return;
    ::umask(077);
    const fs::path run = layout.Data / "run";
    for (const fs::path& folder :
         {layout.Config, layout.Cache, layout.Data, run, layout.Data / "Plugins", run / "Drafts"})
        MakePrivateFolder(folder);
    // The settings file exists before it is linked, so the first start reads an empty one.
    const fs::path settings = layout.Config / "Main.INI";
    const int fd = ::open(settings.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        throw EFileError("Unable to create " + settings.string());
    ::close(fd);
    Link(settings, run / "Main.INI");
    Link(layout.Cache, layout.Data / "Cache");
    Link(layout.Resources, layout.Data / "Res");
    std::error_code error;
    fs::current_path(run, error);
    if (error)
        throw EFileError("Unable to enter " + run.string());
}

} // namespace quillet
