#include "platform/PrivateFiles.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace quillet {

namespace fs = std::filesystem;

namespace {

constexpr mode_t FolderMode = 0700;
constexpr mode_t FileMode = 0600;

bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// The file a link names, following a few links: the installed client's Main.INI is a link into
// the settings folder, and replacing the link with a file would leave the settings behind.
std::string LinkTarget(const std::string& path) {
    fs::path file = path;
    std::error_code error;
    for (int hops = 0; hops < 8 && fs::is_symlink(file, error); ++hops) {
        const fs::path target = fs::read_symlink(file, error);
        if (error)
            break;
        file = target.is_absolute() ? target : file.parent_path() / target;
    }
    return file.string();
}

} // namespace

bool MakePrivateFolder(const std::string& path) {
    if (path.empty())
        return false;
    std::error_code error;
    const fs::path folder = fs::path(path).lexically_normal();
    fs::path made;
    for (const fs::path& part : folder) {
        made /= part;
        if (part.empty() || made == made.root_path())
            continue;
        // mkdir applies the umask to its mode: a folder made here gets 0700 in any case.
        if (::mkdir(made.c_str(), FolderMode) == 0)
            ::chmod(made.c_str(), FolderMode);
    }
    if (!fs::is_directory(folder, error))
        return false;
    return ::chmod(folder.c_str(), FolderMode) == 0;
}

bool WritePrivateFile(const std::string& link, std::string_view bytes, TFileSync sync) {
    const std::string path = LinkTarget(link);
    std::string temporary = path + ".XXXXXX";
    // mkstemp creates the file 0600 whatever the umask.
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return false;
    const bool written = WriteAll(fd, bytes) && ::fchmod(fd, FileMode) == 0 &&
                         (sync == TFileSync::Cache || ::fsync(fd) == 0);
    const bool closed = ::close(fd) == 0;
    if (written && closed && ::rename(temporary.c_str(), path.c_str()) == 0)
        return true;
    ::unlink(temporary.c_str());
    return false;
}

bool MakePrivate(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return false;
    return ::chmod(path.c_str(), S_ISDIR(status.st_mode) ? FolderMode : FileMode) == 0;
}

} // namespace quillet
