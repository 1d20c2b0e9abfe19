#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

struct stat;

namespace quillet {

class TGraphic;

// Pictures decoded from files, kept once per file. Every caller gets its own TGraphic, but the
// copies share the decoded image and the source bytes with the kept one, so a picture shown in
// many rows is decoded and held once. An entry serves only while the file is still the one it
// was read from (device, inode, size, modification and change times). File times are coarse, so
// a file modified in the last seconds could be rewritten unseen within the same tick: until it
// has aged, its bytes are read and compared on every use (still no decode). The least recently
// used entries go once the kept pictures pass the capacity. Safe to use from several threads.
class TPictureCache {
public:
    static constexpr std::size_t DefaultCapacity = 32u << 20;

    explicit TPictureCache(std::size_t capacityBytes = DefaultCapacity);
    ~TPictureCache();
    TPictureCache(const TPictureCache&) = delete;
    TPictureCache& operator=(const TPictureCache&) = delete;

    // As LoadPictureFile: null for empty or unrecognised data, EFileError when the file cannot be
    // read, EInvalidGraphic when its data are corrupt (nothing is kept for a failure).
    std::unique_ptr<TGraphic> Load(const std::string& fileName);
    // Keeps Picture as the content of FileName, which was just written from it.
    void Store(const std::string& fileName, const TGraphic& picture);
    // Drops what is kept for FileName (a write to it failed half-way).
    void Forget(const std::string& fileName);
    void Clear();

    // Files read and decoded so far (hits do not count).
    std::size_t Decodes() const;
    // Pictures kept, and their decoded and source sizes together.
    std::size_t Count() const;
    std::size_t SizeBytes() const;

private:
    struct TFileIdentity {
        std::uint64_t Device = 0;
        std::uint64_t Inode = 0;
        std::int64_t Size = 0;
        std::int64_t ModifiedNs = 0;
        std::int64_t ChangedNs = 0;
        bool operator==(const TFileIdentity&) const = default;
    };
    struct TEntry;
    struct TFound;

    // None for anything but a regular file: only those are kept.
    static std::optional<TFileIdentity> IdentityOf(const struct stat& status);
    // Whether the file changed too recently for its times to tell a later change.
    static bool Recent(const TFileIdentity& identity);
    std::optional<TFound> Find(const std::string& fileName, const TFileIdentity& identity);
    void Keep(const std::string& fileName, const TFileIdentity& identity, const TGraphic& picture);
    void Settle(const std::string& fileName, const TFileIdentity& identity);
    void EraseLocked(const std::string& fileName);

    const std::size_t m_capacity;
    mutable std::mutex m_lock;
    // Most recently used first.
    std::list<TEntry> m_entries;
    std::unordered_map<std::string, std::list<TEntry>::iterator> m_byName;
    std::size_t m_sizeBytes = 0;
    std::size_t m_decodes = 0;
};

// The process-wide cache every picture file is read through (LoadPictureFile, the picture cache
// of downloads).
TPictureCache& PictureCache();

} // namespace quillet
