#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace quillet::test {

// A fresh temporary folder made the current directory for a test's life (the client keeps
// Main.INI and its folders in the current directory); the old directory comes back and the
// folder is removed on destruction. With `below`, the current directory is that subfolder (a
// program in ROOT/bin, say, whose default folders are ROOT/something).
class WorkFolder {
public:
    explicit WorkFolder(const std::string& prefix = "quillet-test", const std::string& below = {}) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("cannot create a temporary folder from " + pattern);
        m_path = std::filesystem::canonical(pattern);
        m_savedCwd = std::filesystem::current_path();
        std::filesystem::create_directories(m_path / below);
        std::filesystem::current_path(m_path / below);
    }
    ~WorkFolder() {
        std::error_code ignored;
        std::filesystem::current_path(m_savedCwd, ignored);
        std::filesystem::remove_all(m_path, ignored);
    }
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;

    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
    std::filesystem::path m_savedCwd;
};

} // namespace quillet::test
