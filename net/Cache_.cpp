#include "net/Cache_.h"

#include "core/OpaqueName.h"
#include "core/PictureCache.h"
#include "data/XMLObj.h"
#include "platform/Graphic.h"
#include "platform/PrivateFiles.h"

#include <QCryptographicHash>
#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <pugixml.hpp>
#include <sstream>
#include <sys/stat.h>
#include <vector>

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

size_t FolderBytes(const std::string& folder) {
    size_t total = 0;
    std::error_code error;
    for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        std::error_code ignored;
        if (it->is_regular_file(ignored))
            total += it->file_size(ignored);
    }
    return total;
}

// A folder kept under its former readable name moves to its hashed name once, its files made
// private on the way; a folder already at the new name wins and the old one is left alone.
void MoveToPrivateName(const std::string& former, const std::string& current) {
    std::error_code error;
    if (!fs::is_directory(former, error) || fs::exists(current, error))
        return;
    fs::rename(former, current, error);
    if (error)
        return;
    for (auto it = fs::recursive_directory_iterator(current, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error))
        MakePrivate(it->path().string());
}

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
    // The folders are named by keyed hashes: a listing of the cache gives away neither the
    // relay user ID (which opens every linked account) nor the accounts.
    const std::string user = CachePath + "/" + OpaqueName("user", m_userID);
    const std::string network = user + "/" + std::string(AccountTypeNames[m_accountType]);
    const std::string base = network + "/" + OpaqueName("account", m_accountName);
    MoveToPrivateName(CachePath + "/" + FolderName(m_userID), user);
    MoveToPrivateName(network + "/" + FolderName(m_accountName), base);
    m_picturesDir = base + "/Pictures";
    m_contextsDir = base + "/Contexts";
    m_picturesBytes.reset();
    // A folder that cannot be made shows up as failing loads and saves.
    for (const std::string& folder : {user, network, base, m_picturesDir, m_contextsDir})
        MakePrivateFolder(folder);
}

std::string TCache::AccountFolder(TAccount_Type accountType, const std::string& name) const {
    return AccountFolder(m_userID, accountType, name);
}

std::string TCache::AccountFolder(const std::string& userID, TAccount_Type accountType,
                                  const std::string& name) {
    return CachePath + "/" + OpaqueName("user", userID) + "/" +
           std::string(AccountTypeNames[accountType]) + "/" + OpaqueName("account", name);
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

namespace {

using TPositions = std::vector<std::pair<std::string, std::string>>;

TPositions ReadPositions(const std::string& file) {
    TPositions positions;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t tab = line.find('\t');
        if (tab != std::string::npos)
            positions.emplace_back(line.substr(0, tab), line.substr(tab + 1));
    }
    return positions;
}

bool OneLine(const std::string& text) {
    return text.find_first_of("\t\r\n") == std::string::npos;
}

} // namespace

namespace {

constexpr const char* KeptHomeFile = "/Contexts/home.kept";

// Every folder from the cache's root down to Folder, each made private.
bool MakePrivateFolders(const std::string& cacheRoot, const std::string& folder) {
    const fs::path root = fs::path(cacheRoot).lexically_normal();
    fs::path at = root;
    if (!MakePrivateFolder(at.string()))
        return false;
    for (const auto& part : fs::path(folder).lexically_normal().lexically_relative(root)) {
        at /= part;
        if (!MakePrivateFolder(at.string()))
            return false;
    }
    return true;
}

std::string RawXml(const pugi::xml_document& document) {
    std::ostringstream written;
    document.save(written, "", pugi::format_raw, pugi::encoding_utf8);
    return written.str();
}

} // namespace

bool TCache::KeepHomeTimeline(const std::string& userID, TAccount_Type accountType,
                              const std::string& name, const TNodeDict& reply) {
    if (userID.empty() || name.empty())
        return false;
    // Only the text is taken here; parsing, stamping and the synced write happen on the queue's
    // thread, away from the window's.
    // Absolute paths: the working folder may change before the write runs.
    m_keptWrites.Add([root = fs::absolute(CachePath).string(),
                      folder = fs::absolute(AccountFolder(userID, accountType, name)).string(),
                      text = reply.XmlText(), keptAt = m_clock()] {
        // A late copy makes no folder above the cache: the folder that held it may be gone.
        std::error_code missing;
        if (!fs::is_directory(fs::path(root).parent_path(), missing))
            return;
        pugi::xml_document document;
        if (!document.load_buffer(text.data(), text.size()) || !document.document_element())
            return;
        // The time is written inside: a copy moved or restored keeps the time the relay gave it.
        document.document_element().append_attribute("kept_at") = static_cast<long long>(
            std::chrono::duration_cast<std::chrono::seconds>(keptAt.time_since_epoch()).count());
        if (MakePrivateFolders(root, folder + "/Contexts"))
            WritePrivateFile(folder + KeptHomeFile, RawXml(document));
    });
    return true;
}

std::optional<TKeptTimeline> TCache::KeptHomeTimeline(const std::string& userID,
                                                      TAccount_Type accountType,
                                                      const std::string& name) const {
    if (userID.empty() || name.empty())
        return std::nullopt;
    Settle();
    const std::string path = AccountFolder(userID, accountType, name) + KeptHomeFile;
    try {
        pugi::xml_document document;
        if (!document.load_file(path.c_str()))
            return std::nullopt;
        const pugi::xml_attribute at = document.document_element().attribute("kept_at");
        if (!at)
            return std::nullopt;
        TKeptTimeline kept;
        kept.Fetched = std::chrono::system_clock::time_point(std::chrono::seconds(at.as_llong()));
        document.document_element().remove_attribute(at);
        kept.Reply = ReadDocument(document);
        if (!kept.Reply)
            return std::nullopt;
        return kept;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void TCache::ForgetAccount(const std::string& userID, TAccount_Type accountType,
                           const std::string& name) {
    if (userID.empty() || name.empty())
        return;
    Settle();
    const std::string folder = AccountFolder(userID, accountType, name);
    std::error_code ignored; // what cannot be removed stays private, as it was
    fs::remove_all(folder, ignored);
    if (m_picturesDir.rfind(folder + "/", 0) == 0)
        m_picturesBytes.reset(); // counted again if its pictures are saved anew
}

namespace {

std::string KeptAccountsFile(const std::string& userID) {
    return CachePath + "/" + OpaqueName("user", userID) + "/Accounts";
}

} // namespace

bool TCache::KeepAccounts(const std::string& userID, const std::vector<TKeptAccount>& accounts) {
    if (userID.empty())
        return false;
    pugi::xml_document document;
    pugi::xml_node list = document.append_child("accounts");
    for (const TKeptAccount& account : accounts) {
        pugi::xml_node node = list.append_child("account");
        node.append_attribute("network") = std::string(AccountTypeNames[account.Type]).c_str();
        node.append_attribute("name") = account.Name.c_str();
        node.append_attribute("id") = account.Id.c_str();
        node.append_attribute("screen_name") = account.ScreenName.c_str();
        node.append_attribute("user_name") = account.UserName.c_str();
        node.append_attribute("small_picture") = account.SmallPicture.c_str();
        node.append_attribute("large_picture") = account.LargePicture.c_str();
    }
    const std::string file = KeptAccountsFile(userID);
    return MakePrivateFolders(CachePath, fs::path(file).parent_path().string()) &&
           WritePrivateFile(file, RawXml(document));
}

std::optional<std::vector<TKeptAccount>> TCache::KeptAccounts(const std::string& userID) const {
    if (userID.empty())
        return std::nullopt;
    pugi::xml_document document;
    const std::string file = KeptAccountsFile(userID);
    if (!document.load_file(file.c_str()) || !document.child("accounts"))
        return std::nullopt;
    std::vector<TKeptAccount> accounts;
    for (const pugi::xml_node node : document.child("accounts").children("account")) {
        TKeptAccount account;
        const std::string network = node.attribute("network").as_string();
        const auto type = std::find(AccountTypeNames.begin(), AccountTypeNames.end(), network);
        account.Name = node.attribute("name").as_string();
        // A network this build does not know, or an entry without a name, is not kept.
        if (type == AccountTypeNames.end() || account.Name.empty())
            continue;
        account.Type = static_cast<TAccount_Type>(type - AccountTypeNames.begin());
        account.Id = node.attribute("id").as_string();
        account.ScreenName = node.attribute("screen_name").as_string();
        account.UserName = node.attribute("user_name").as_string();
        account.SmallPicture = node.attribute("small_picture").as_string();
        account.LargePicture = node.attribute("large_picture").as_string();
        accounts.push_back(std::move(account));
    }
    return accounts;
}

std::string TCache::ReadingPositionsFile() const {
    return m_userID.empty() ? std::string()
                            : CachePath + "/" + OpaqueName("user", m_userID) + "/Reading";
}

std::string TCache::LoadReadingPosition(const std::string& timeline) const {
    const std::string file = ReadingPositionsFile();
    if (file.empty())
        return {};
    for (const auto& [name, status] : ReadPositions(file)) {
        if (name == timeline)
            return status;
    }
    return {};
}

bool TCache::SaveReadingPosition(const std::string& timeline, const std::string& status) {
    const std::string file = ReadingPositionsFile();
    if (file.empty() || timeline.empty() || !OneLine(timeline) || !OneLine(status))
        return false;
    TPositions positions = ReadPositions(file);
    const auto known = std::find_if(positions.begin(), positions.end(),
                                    [&](const auto& entry) { return entry.first == timeline; });
    if (known != positions.end())
        known->second = status;
    else
        positions.emplace_back(timeline, status);
    std::string text;
    for (const auto& [name, at] : positions)
        text += name + "\t" + at + "\n";
    return MakePrivateFolder(fs::path(file).parent_path().string()) && WritePrivateFile(file, text);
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

namespace {

// The same picture kept by another account of the relay user: the merged timeline saves every
// account's pictures under the account current at the time, and offline nothing else has them.
std::unique_ptr<TGraphic> FromOtherAccounts(const fs::path& user, const fs::path& own,
                                            const std::string& key) {
    std::error_code error;
    for (auto network = fs::directory_iterator(user, error);
         !error && network != fs::directory_iterator(); network.increment(error)) {
        std::error_code inner;
        for (auto account = fs::directory_iterator(network->path(), inner);
             !inner && account != fs::directory_iterator(); account.increment(inner)) {
            const fs::path file = account->path() / "Pictures" / key;
            std::error_code ignored;
            if (file.parent_path() == own || !fs::is_regular_file(file, ignored))
                continue;
            try {
                if (std::unique_ptr<TGraphic> picture = LoadPictureFile(file.string()))
                    return picture;
            } catch (const std::exception&) {
                // unreadable there: the next copy, or a miss
            }
        }
    }
    return nullptr;
}

} // namespace

std::unique_ptr<TGraphic> TCache::LoadPicture(const std::string& key) {
    CheckCacheReady();
    try {
        if (std::unique_ptr<TGraphic> picture = LoadPictureFile(m_picturesDir + "/" + key))
            return picture;
    } catch (const std::exception&) {
        // not here: perhaps kept by another account
    }
    return FromOtherAccounts(CachePath + "/" + OpaqueName("user", m_userID), m_picturesDir, key);
}

bool TCache::SavePicture(const std::string& key, const TGraphic& picture) {
    CheckCacheReady();
    const std::string fileName = m_picturesDir + "/" + key;
    // Not synced: the window is drawing meanwhile, and a picture a crash damaged is a miss that
    // is fetched and saved again.
    if (!WritePrivateFile(fileName, picture.Bytes(), TFileSync::Cache)) {
        PictureCache().Forget(fileName);
        return false;
    }
    // The next row showing it shares this picture instead of decoding the file again.
    PictureCache().Store(fileName, picture);
    KeepPicturesWithinBudget(picture.Bytes().size());
    return true;
}

void TCache::KeepPicturesWithinBudget(size_t added) {
    if (!m_picturesBytes)
        m_picturesBytes = FolderBytes(m_picturesDir);
    else
        *m_picturesBytes += added;
    if (*m_picturesBytes <= m_pictureBudget)
        return;
    // The oldest go first, down to three quarters of the budget, so the next saves do not
    // each start a sweep.
    std::vector<std::pair<fs::file_time_type, fs::directory_entry>> files;
    std::error_code error;
    for (auto it = fs::directory_iterator(m_picturesDir, error);
         !error && it != fs::directory_iterator(); it.increment(error))
        if (it->is_regular_file(error))
            files.emplace_back(it->last_write_time(error), *it);
    std::sort(files.begin(), files.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    size_t total = FolderBytes(m_picturesDir);
    for (const auto& [time, file] : files) {
        if (total <= m_pictureBudget / 4 * 3)
            break;
        const size_t size = file.file_size(error);
        if (error || !fs::remove(file.path(), error))
            continue;
        PictureCache().Forget(file.path().string());
        total -= std::min(total, size);
    }
    m_picturesBytes = total;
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
    std::ostringstream written;
    document.save(written, "", pugi::format_raw, pugi::encoding_utf8);
    // Written beside the file and renamed over it, so a reader never sees half a reply; not
    // synced, as a picture: a reply a crash damaged is a miss, asked of the relay again.
    return WritePrivateFile(path, written.str(), TFileSync::Cache);
}

} // namespace quillet
