#include "core/PictureCache.h"

#include "core/Global.h"
#include "platform/Graphic.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillet {

namespace {

// Closes the descriptor on every way out.
class TFileDescriptor {
public:
    explicit TFileDescriptor(int fd) : m_fd(fd) {}
    ~TFileDescriptor() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    TFileDescriptor(const TFileDescriptor&) = delete;
    TFileDescriptor& operator=(const TFileDescriptor&) = delete;
    int Get() const { return m_fd; }

private:
    int m_fd;
};

bool ReadAll(int fd, std::string& bytes) {
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count == 0)
            return true;
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
}

std::int64_t Nanoseconds(const timespec& time) {
    return std::int64_t(time.tv_sec) * 1000000000 + time.tv_nsec;
}

std::size_t CostOf(const TGraphic& picture) {
    return static_cast<std::size_t>(picture.Image().sizeInBytes()) + picture.Bytes().size();
}

// Changes closer together than this may leave a file's times unchanged.
constexpr std::int64_t RecentNs = 2'000'000'000;

} // namespace

struct TPictureCache::TEntry {
    std::string FileName;
    TFileIdentity Identity;
    TGraphic Picture;
    std::size_t Cost;
    bool Verify; // the file was recent when kept: compare its bytes before use
};

struct TPictureCache::TFound {
    TGraphic Picture;
    bool Verify;
};

TPictureCache::TPictureCache(std::size_t capacityBytes) : m_capacity(capacityBytes) {}

TPictureCache::~TPictureCache() = default;

std::optional<TPictureCache::TFileIdentity> TPictureCache::IdentityOf(const struct stat& status) {
    if (!S_ISREG(status.st_mode))
        return std::nullopt;
    return TFileIdentity{std::uint64_t(status.st_dev), std::uint64_t(status.st_ino),
                         std::int64_t(status.st_size), Nanoseconds(status.st_mtim),
                         Nanoseconds(status.st_ctim)};
}

bool TPictureCache::Recent(const TFileIdentity& identity) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Every write sets the modification time to the present: once the kept one is older than a
    // tick, a later write cannot leave it unchanged.
    return identity.ModifiedNs > Nanoseconds(now) - RecentNs;
}

std::unique_ptr<TGraphic> TPictureCache::Load(const std::string& fileName) {
    struct stat status {};
    std::optional<TFound> kept;
    if (::stat(fileName.c_str(), &status) == 0) {
        if (const auto identity = IdentityOf(status)) {
            kept = Find(fileName, *identity);
            if (kept && !kept->Verify)
                return std::make_unique<TGraphic>(kept->Picture);
        }
    }
    const TFileDescriptor file(::open(fileName.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.Get() < 0)
        throw EFileError("Cannot open file \"" + fileName + "\"");
    // The identity of what is read, not of what was looked up: the file may have been replaced
    // in between.
    std::optional<TFileIdentity> identity;
    if (::fstat(file.Get(), &status) == 0)
        identity = IdentityOf(status);
    std::string bytes;
    if (!ReadAll(file.Get(), bytes))
        throw EFileError("Cannot read file \"" + fileName + "\"");
    if (kept && identity && bytes == kept->Picture.Bytes()) {
        if (!Recent(*identity))
            Settle(fileName, *identity);
        return std::make_unique<TGraphic>(kept->Picture);
    }
    {
        const std::lock_guard lock(m_lock);
        ++m_decodes;
    }
    std::unique_ptr<TGraphic> picture = PictureFromStream(bytes);
    if (picture && identity)
        Keep(fileName, *identity, *picture);
    return picture;
}

void TPictureCache::Store(const std::string& fileName, const TGraphic& picture) {
    struct stat status {};
    const auto identity =
        ::stat(fileName.c_str(), &status) == 0 ? IdentityOf(status) : std::nullopt;
    if (!identity) {
        Forget(fileName);
        return;
    }
    Keep(fileName, *identity, picture);
}

void TPictureCache::Forget(const std::string& fileName) {
    const std::lock_guard lock(m_lock);
    EraseLocked(fileName);
}

void TPictureCache::Clear() {
    const std::lock_guard lock(m_lock);
    m_byName.clear();
    m_entries.clear();
    m_sizeBytes = 0;
}

std::size_t TPictureCache::Decodes() const {
    const std::lock_guard lock(m_lock);
    return m_decodes;
}

std::size_t TPictureCache::Count() const {
    const std::lock_guard lock(m_lock);
    return m_entries.size();
}

std::size_t TPictureCache::SizeBytes() const {
    const std::lock_guard lock(m_lock);
    return m_sizeBytes;
}

std::optional<TPictureCache::TFound> TPictureCache::Find(const std::string& fileName,
                                                         const TFileIdentity& identity) {
    const std::lock_guard lock(m_lock);
    const auto found = m_byName.find(fileName);
    if (found == m_byName.end())
        return std::nullopt;
    if (!(found->second->Identity == identity)) {
        EraseLocked(fileName); // the file changed since it was read
        return std::nullopt;
    }
    m_entries.splice(m_entries.begin(), m_entries, found->second);
    return TFound{found->second->Picture, found->second->Verify};
}

void TPictureCache::Settle(const std::string& fileName, const TFileIdentity& identity) {
    const std::lock_guard lock(m_lock);
    const auto found = m_byName.find(fileName);
    if (found != m_byName.end() && found->second->Identity == identity)
        found->second->Verify = false;
}

void TPictureCache::Keep(const std::string& fileName, const TFileIdentity& identity,
                         const TGraphic& picture) {
    const std::size_t cost = CostOf(picture);
    const std::lock_guard lock(m_lock);
    EraseLocked(fileName);
    // One huge picture (a large image opened once) would push out everything the rows share.
    if (cost > m_capacity / 4)
        return;
    m_entries.push_front(TEntry{fileName, identity, picture, cost, Recent(identity)});
    m_byName.emplace(fileName, m_entries.begin());
    m_sizeBytes += cost;
    while (m_sizeBytes > m_capacity) {
        const TEntry& oldest = m_entries.back();
        m_sizeBytes -= oldest.Cost;
        m_byName.erase(oldest.FileName);
        m_entries.pop_back();
    }
}

void TPictureCache::EraseLocked(const std::string& fileName) {
    const auto found = m_byName.find(fileName);
    if (found == m_byName.end())
        return;
    m_sizeBytes -= found->second->Cost;
    m_entries.erase(found->second);
    m_byName.erase(found);
}

TPictureCache& PictureCache() {
    static TPictureCache cache;
    return cache;
}

} // namespace quillet
