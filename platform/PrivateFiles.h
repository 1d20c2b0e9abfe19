#pragma once

#include <string>
#include <string_view>

namespace quillet {

// Everything the client keeps on disk (pictures, replies, drafts, the configuration, plug-in
// copies) is its user's alone: folders 0700 and files 0600, whatever the umask says.

// Makes the folder and the missing folders above it; each folder made here, and the folder
// itself, is 0700. False when the folder is not there afterwards.
bool MakePrivateFolder(const std::string& path);
// How a written file reaches the disk. Durable: synced before the rename, so a crash leaves the
// old file or the new one whole. Cache: the system syncs it when it will, so the writer never
// waits for the disk; a crash may leave a damaged file, which a cache reads as a miss.
enum class TFileSync { Durable, Cache };

// Writes bytes to a temporary file beside path (created 0600) and renames it over path, so a
// reader never sees half a file; a link is written through, so the file it names is replaced
// and the link stays. False, with path untouched, when anything fails.
bool WritePrivateFile(const std::string& path, std::string_view bytes,
                      TFileSync sync = TFileSync::Durable);
// Takes group's and others' rights away from an existing file or folder (0600 or 0700).
bool MakePrivate(const std::string& path);

} // namespace quillet
