#include "core/OpaqueName.h"

#include "platform/PrivateFiles.h"

#include <QByteArray>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <unistd.h>

namespace quillet {

namespace {

constexpr size_t KeyBytes = 32;
constexpr qsizetype NameHexDigits = 32;

std::mutex g_lock;
std::string g_keyFile(DefaultInstallKeyFile);
std::string g_keyPath; // the absolute file g_key was read from: a relative name moves with cwd
std::string g_key;

std::string RandomKey() {
    std::array<quint32, KeyBytes / sizeof(quint32)> words{};
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    return std::string(reinterpret_cast<const char*>(words.data()), KeyBytes);
}

std::string ReadKey(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return key.size() == KeyBytes ? key : std::string();
}

// Two programs starting together must end with one key: the new key is written aside and
// linked into place, which fails when the other was first; then its key is read.
std::string MakeOrReadKey(const std::string& file) {
    if (std::string key = ReadKey(file); !key.empty()) {
        MakePrivate(file);
        return key;
    }
    const std::string key = RandomKey();
    const std::string aside = file + ".new" + std::to_string(::getpid());
    if (WritePrivateFile(aside, key)) {
        const bool linked = ::link(aside.c_str(), file.c_str()) == 0;
        ::unlink(aside.c_str());
        if (linked)
            return key;
    }
    std::string existing = ReadKey(file);
    return existing.empty() ? key : existing;
}

} // namespace

void SetInstallKeyFile(std::string path) {
    std::lock_guard lock(g_lock);
    g_keyFile = std::move(path);
    g_key.clear();
    g_keyPath.clear();
}

const std::string& InstallKeyFile() {
    std::lock_guard lock(g_lock);
    return g_keyFile;
}

std::string OpaqueName(std::string_view purpose, std::string_view value) {
    std::string key;
    {
        std::lock_guard lock(g_lock);
        std::error_code error;
        const std::string path = std::filesystem::absolute(g_keyFile, error).string();
        if (g_key.empty() || path != g_keyPath) {
            g_key = MakeOrReadKey(g_keyFile);
            g_keyPath = path;
        }
        key = g_key;
    }
    QMessageAuthenticationCode mac(QCryptographicHash::Sha256, QByteArray::fromStdString(key));
    mac.addData(QByteArray(purpose.data(), static_cast<qsizetype>(purpose.size())));
    mac.addData(QByteArray(1, '\0'));
    mac.addData(QByteArray(value.data(), static_cast<qsizetype>(value.size())));
    return mac.result().toHex().left(NameHexDigits).toStdString();
}

} // namespace quillet
