#include "net/Cache_.h"

#include "core/PictureCache.h"
#include "data/XMLObj.h"
#include "platform/Graphic.h"

#include <QCryptographicHash>
#include <fcntl.h>
#include <filesystem>
#include <pugixml.hpp>
#include <sys/stat.h>

namespace quillet {

namespace fs = std::filesystem;

namespace {

// A user ID or account name comes from the relay: keep it one folder name of a length the
// file system takes, never a way out of the cache ("..", "/").
std::string FolderName(const std::string& component) {
    std::string name = CacheFileName(component);
    if (name.empty() || name == "." || name == "..")
        name = std::string(name.size() + 1, '_');
    return name;
}

constexpr size_t MaxFileNameBytes = 255;

} // namespace

std::string CacheFileName(std::string_view key, std::string_view suffix) {
    std::string name = FileNameFromURL(key);
    if (name.size() + suffix.size() > MaxFileNameBytes) {
        const QByteArray digest = QCryptographicHash::hash(
            QByteArray(key.data(), static_cast<qsizetype>(key.size())), QCryptographicHash::Sha256);
        name = "sha256-" + digest.toHex().toStdString();
    }
    return name += suffix;
}

TCache& Cache() {
    static TCache cache;
    return cache;
}

void TCache::SetUserID(const std::string& id) {
    m_userID = id;
    UpdatePaths();
}

void TCache::SetAccountType(TAccount_Type accountType) {
    m_accountType = accountType;
    UpdatePaths();
}

void TCache::SetAccountName(const std::string& name) {
    m_accountName = name;
    UpdatePaths();
}

void TCache::UpdatePaths() {
    if (m_userID.empty() || m_accountName.empty())
        return;
    const std::string base = AccountFolder(m_accountType, m_accountName);
    m_picturesDir = base + "/Pictures";
    m_contextsDir = base + "/Contexts";
    std::error_code ignored; // a folder that cannot be made shows up as failing loads and saves
    fs::create_directories(m_picturesDir, ignored);
    fs::create_directories(m_contextsDir, ignored);
}

std::string TCache::AccountFolder(TAccount_Type accountType, const std::string& name) const {
    return CachePath + "/" + FolderName(m_userID) + "/" +
           std::string(AccountTypeNames[accountType]) + "/" + FolderName(name);
}

void TCache::CheckCacheReady() const {
    if (m_picturesDir.empty() || m_contextsDir.empty())
        throw EAbort();
}

std::chrono::system_clock::time_point TCache::FileCreationTime(const std::string& fileName) const {
    struct statx st {};
    if (statx(AT_FDCWD, fileName.c_str(), 0, STATX_BTIME | STATX_MTIME | STATX_TYPE, &st) != 0 ||
        S_ISDIR(st.stx_mode))
        return std::chrono::system_clock::time_point::min();
    // File systems without a birth time fall back to the last modification.
    const statx_timestamp& t = (st.stx_mask & STATX_BTIME) ? st.stx_btime : st.stx_mtime;
    return std::chrono::system_clock::time_point(std::chrono::seconds(t.tv_sec) +
                                                 std::chrono::nanoseconds(t.tv_nsec));
}

bool TCache::IsStale(const std::string& fileName, int minutes, bool deleteStale) {
    // A file that cannot even be looked up (no search right on its folder, a loop of links, a
    // name too long) is as good as missing.
    std::error_code error;
    if (!fs::exists(fileName, error) || error)
        return true;
    if (!IsOlderThan(FileCreationTime(fileName), minutes))
        return false;
    if (deleteStale)
        fs::remove(fileName, error);
    return true;
}

bool TCache::IsOlderThan(std::chrono::system_clock::time_point created, int minutes) const {
    if (created == std::chrono::system_clock::time_point::min())
        return true;
    const auto now = m_clock();
    const auto age = created > now ? created - now : now - created;
    return std::chrono::duration_cast<std::chrono::minutes>(age).count() >= minutes;
}

std::unique_ptr<TGraphic> TCache::LoadPicture(const std::string& key) {
    CheckCacheReady();
    try {
        return LoadPictureFile(m_picturesDir + "/" + key);
    } catch (const std::exception&) {
        return nullptr;
    }
}

bool TCache::SavePicture(const std::string& key, const TGraphic& picture) {
    CheckCacheReady();
    const std::string fileName = m_picturesDir + "/" + key;
    try {
        picture.SaveToFile(fileName);
    } catch (const EFileError&) {
        PictureCache().Forget(fileName);
        return false;
    }
    // The next row showing it shares this picture instead of decoding the file again.
    PictureCache().Store(fileName, picture);
    return true;
}

std::unique_ptr<TNodeDict> TCache::LoadPublicTimeline() {
    return LoadReply("public.ptl");
}

bool TCache::SavePublicTimeline(const TNodeDict* reply) {
    return SaveReply("public.ptl", reply);
}

void TCache::DropPublicTimeline(TAccount_Type accountType, const std::string& name) {
    if (m_userID.empty() || name.empty())
        return;
    std::error_code ignored; // nothing stored is nothing to drop
    fs::remove(AccountFolder(accountType, name) + "/Contexts/public.ptl", ignored);
}

bool TCache::PublicTimelineFresh() {
    if (m_contextsDir.empty())
        return false;
    return !IsStale(m_contextsDir + "/public.ptl", ReplyFreshMinutes, false);
}

std::unique_ptr<TNodeDict> TCache::LoadTimeline(const std::string& id) {
    return LoadReply(CacheFileName(id, ".tl"));
}

bool TCache::SaveTimeline(const std::string& id, const TNodeDict* reply) {
    return SaveReply(CacheFileName(id, ".tl"), reply);
}

std::unique_ptr<TNodeDict> TCache::LoadReply(const std::string& fileName) {
    CheckCacheReady();
    const std::string path = m_contextsDir + "/" + fileName;
    if (IsStale(path, ReplyFreshMinutes, true))
        return nullptr;
    try {
        pugi::xml_document document;
        if (!document.load_file(path.c_str()))
            return nullptr;
        return ReadDocument(document);
    } catch (const std::exception&) {
        return nullptr;
    }
}

bool TCache::SaveReply(const std::string& fileName, const TNodeDict* reply) {
    CheckCacheReady();
    const std::string path = m_contextsDir + "/" + fileName;
    if (!IsStale(path, ReplyFreshMinutes, true))
        return true;
    if (!reply)
        return false;
    pugi::xml_document document;
    const std::string text = reply->XmlText();
    if (!document.load_buffer(text.data(), text.size()) || !document.document_element())
        return false;
    // Written beside the file and renamed over it, so a reader never sees half a reply.
    const std::string temporary = path + ".tmp";
    if (!document.save_file(temporary.c_str(), "", pugi::format_raw, pugi::encoding_utf8))
        return false;
    std::error_code error;
    fs::rename(temporary, path, error);
    if (!error)
        return true;
    fs::remove(temporary, error);
    return false;
}

} // namespace quillet
