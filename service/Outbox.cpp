/*
 * Keeps a per-user queue of posts, one compact JSON object per line, and sends them to the relay
 * one at a time in list order. Each change edits the in-memory list first, then Save rewrites the
 * whole file. Add, Edit and Cancel undo their change in memory when Save throws, then rethrow.
 * SendNext records the key of the entry in flight, so Edit and Cancel return false for it. After
 * the reply it finds the entry again by key.
 */
#include "service/Outbox.h"

#include "core/Global.h"
#include "core/OpaqueName.h"
#include "platform/Errors.h"
#include "platform/PrivateFiles.h"
#include "service/User_Intf.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>
#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <optional>
#include <unistd.h>

namespace quillet {

namespace {

constexpr size_t MaxKeyLength = 64;

QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

std::string S(const QJsonValue& value) {
    return value.toString().toStdString();
}

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    // A path with no slash lies in the current folder, so "outbox.jsonl" gives ".".
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The rename is durable only once the folder that names the file is on disk too.
void SyncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    // A folder that cannot be opened is left unsynced; the file write before this has already
    // succeeded.
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

QJsonObject ToJson(const TOutboxEntry& entry) {
    QJsonArray pictures;
    for (const TPostPicture& picture : entry.Pictures)
        pictures.append(QJsonObject{
            {"mime", Q(picture.MimeType)},
            {"alt", Q(picture.Description)},
            {"bytes", QString::fromLatin1(QByteArray::fromStdString(picture.Bytes).toBase64())}});
    // Picture bytes are stored as base64 so that binary data fits in a JSON string. Created is
    // written as a double because QJsonValue keeps numbers as doubles.
    return QJsonObject{
        {"key", Q(entry.Key)},
        {"account", Q(entry.Account)},
        {"text", Q(entry.Text)},
        {"state", entry.State == TOutboxEntry::TState::Refused ? "refused" : "waiting"},
        {"reason", Q(entry.Reason)},
        {"created", double(entry.Created)},
        {"pictures", pictures},
    };
}

bool IsAccount(const std::string& account) {
    // Needs a known network before the first colon and at least one character after it, so a value
    // ending in the colon fails.
    const size_t colon = account.find(':');
    return colon != std::string::npos && colon + 1 < account.size() &&
           AccountTypeOf(account.substr(0, colon)).has_value();
}

// One line of the file, or nothing when it is not a whole entry.
std::optional<TOutboxEntry> FromLine(const QByteArray& line) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    // A truncated or malformed line fails here and Load counts it as unreadable.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    const QString state = object.value("state").toString();
    // Only text and state are checked strictly. Other fields read as empty text, or 0 for created,
    // when they are missing or of another type.
    if (!object.value("text").isString() || (state != "waiting" && state != "refused"))
        return std::nullopt;
    TOutboxEntry entry;
    entry.Key = S(object.value("key"));
    entry.Account = S(object.value("account"));
    entry.Text = S(object.value("text"));
    entry.State =
        state == "refused" ? TOutboxEntry::TState::Refused : TOutboxEntry::TState::Waiting;
    entry.Reason = S(object.value("reason"));
    entry.Created = std::int64_t(object.value("created").toDouble());
    // A line with a bad key or an unknown network is rejected whole, not loaded with a gap.
    if (!TOutbox::IsKey(entry.Key) || !IsAccount(entry.Account))
        return std::nullopt;
    for (const QJsonValue& value : object.value("pictures").toArray()) {
        const QJsonObject picture = value.toObject();
        const auto bytes = QByteArray::fromBase64Encoding(
            picture.value("bytes").toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        // Bad or empty base64 in any picture rejects the whole entry, so a post is never loaded
        // without one of its pictures.
        if (!bytes || bytes.decoded.isEmpty())
            return std::nullopt;
        entry.Pictures.push_back(
            {bytes.decoded.toStdString(), {}, S(picture.value("mime")), S(picture.value("alt"))});
    }
    return entry;
}

std::string ReadAll(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TAccount* AccountOf(const TUser& user, const std::string& account) {
    const size_t colon = account.find(':');
    // The part after the first colon is the account name, looked up among the user's accounts of
    // that network.
    const std::optional<TAccount_Type> type = AccountTypeOf(account.substr(0, colon));
    return type ? user.GetAccount(*type, account.substr(colon + 1)) : nullptr;
}

} // namespace

TOutbox::TOutbox(std::string path) : m_path(std::move(path)) {}

std::string TOutbox::PathFor(const std::string& userID) {
    return "./Outbox/" + OpaqueName("outbox", userID) + ".jsonl";
}

std::string TOutbox::NewKey() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

bool TOutbox::IsKey(const std::string& key) {
    // A NewKey uuid passes. A key with a space, a slash or more than MaxKeyLength characters
    // fails.
    return !key.empty() && key.size() <= MaxKeyLength &&
           std::all_of(key.begin(), key.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == ':';
           });
}

TOutbox::TLoadReport TOutbox::Load() {
    m_entries.clear();
    const std::string bytes = ReadAll(m_path);
    TLoadReport report;
    // split keeps empty pieces, including the one after the final newline; the blank check below
    // skips them.
    for (const QByteArray& line : QByteArray::fromStdString(bytes).split('\n')) {
        if (line.trimmed().isEmpty())
            continue;
        if (std::optional<TOutboxEntry> entry = FromLine(line))
            m_entries.push_back(std::move(*entry));
        else
            ++report.Unreadable;
    }
    if (report.Unreadable == 0)
        return report;
    // The unreadable lines stay on disk for whoever wants to look at them; the file itself
    // goes on with the readable ones.
    const std::string kept =
        m_path + ".unreadable-" + std::to_string(QDateTime::currentSecsSinceEpoch());
    // The copy is named by the current epoch second. If it cannot be written, KeptAt stays empty
    // but the unreadable count is still reported.
    if (WritePrivateFile(kept, bytes))
        report.KeptAt = kept;
    return report;
}

void TOutbox::Save() const {
    std::string bytes;
    for (const TOutboxEntry& entry : m_entries) {
        // Compact output escapes newlines inside strings, so each entry stays on exactly one line,
        // as Load's split expects.
        bytes += QJsonDocument(ToJson(entry)).toJson(QJsonDocument::Compact).toStdString();
        bytes += '\n';
    }
    const std::string folder = FolderOf(m_path);
    if (!MakePrivateFolder(folder) || !WritePrivateFile(m_path, bytes))
        throw EFileError("cannot write the outbox " + m_path);
    SyncFolder(folder);
}

TOutboxEntry* TOutbox::Find(const std::string& key) {
    const auto it = std::find_if(m_entries.begin(), m_entries.end(),
                                 [&key](const TOutboxEntry& entry) { return entry.Key == key; });
    return it == m_entries.end() ? nullptr : &*it;
}

const TOutboxEntry& TOutbox::Add(const std::string& account, const TPostRequest& post) {
    TOutboxEntry entry;
    // A valid key from an earlier attempt is reused; an empty or invalid key gets a fresh uuid.
    entry.Key = IsKey(post.IdempotencyKey) ? post.IdempotencyKey : NewKey();
    entry.Account = account;
    entry.Text = post.Text;
    entry.Created = QDateTime::currentSecsSinceEpoch();
    for (const TPostPicture& picture : post.Pictures) {
        TPostPicture kept = picture;
        // Pictures with no bytes are read from their file now. The path is then cleared, so the
        // entry no longer depends on that file.
        if (kept.Bytes.empty())
            kept.Bytes = ReadAll(picture.FilePath);
        if (kept.Bytes.empty())
            throw EFileError("cannot read " + picture.FilePath);
        kept.FilePath.clear();
        entry.Pictures.push_back(std::move(kept));
    }
    m_entries.push_back(std::move(entry));
    try {
        Save();
    } catch (...) {
        m_entries.pop_back();
        throw;
    }
    return m_entries.back();
}

bool TOutbox::Edit(const std::string& key, const std::string& text) {
    TOutboxEntry* entry = Find(key);
    if (!entry || key == m_sendingKey)
        return false;
    const TOutboxEntry before = *entry;
    entry->Text = text;
    // The entry also goes back to waiting with no reason, so a refused post is sent again under
    // the new key.
    entry->Key = NewKey();
    entry->State = TOutboxEntry::TState::Waiting;
    entry->Reason.clear();
    try {
        Save();
    } catch (...) {
        *entry = before;
        throw;
    }
    return true;
}

bool TOutbox::Cancel(const std::string& key) {
    // While a send waits, its entry cannot be cancelled.
    if (key == m_sendingKey)
        return false;
    const auto it = std::find_if(m_entries.begin(), m_entries.end(),
                                 [&key](const TOutboxEntry& entry) { return entry.Key == key; });
    if (it == m_entries.end())
        return false;
    const TOutboxEntry before = *it;
    const auto index = it - m_entries.begin();
    m_entries.erase(it);
    try {
        Save();
    } catch (...) {
        // Reinserted at its old index, so the send order is unchanged.
        m_entries.insert(m_entries.begin() + index, before);
        throw;
    }
    return true;
}

void TOutbox::Stage(TOutboxStage stage) const {
    if (StageHook)
        StageHook(stage);
}

TOutboxSend TOutbox::SendNext(TUser& user) {
    // A call made while a request waits, for example from the message pump, returns Idle instead
    // of starting a second send.
    if (Sending())
        return TOutboxSend::Idle;
    const auto next = std::find_if(m_entries.begin(), m_entries.end(), [](const auto& entry) {
        return entry.State == TOutboxEntry::TState::Waiting;
    });
    if (next == m_entries.end())
        return TOutboxSend::Idle;
    // The key is copied because next may not stay valid once the list changes during the wait.
    const std::string key = next->Key;
    TAccount* account = AccountOf(user, next->Account);
    // Refused entries are skipped by the search above, so the next SendNext moves on to the
    // following waiting entry.
    if (!account) {
        next->State = TOutboxEntry::TState::Refused;
        next->Reason = std::string(OutboxAccountGoneText);
        Save();
        return TOutboxSend::Refused;
    }
    const TPostRequest post{.Text = next->Text, .IdempotencyKey = key, .Pictures = next->Pictures};
    m_sendingKey = key;
    TPostOutcome outcome;
    try {
        Stage(TOutboxStage::BeforeRequest);
        // While PostStatus waits, other entries can be added, edited or cancelled. m_sendingKey
        // keeps those calls off this one.
        outcome = PostStatus(*account, post);
    } catch (const std::exception& e) {
        // Unreachable, a rate limit, an expired account: nothing the relay decided about this
        // post, so it waits and is sent again under the same key.
        m_sendingKey.clear();
        m_lastFailure = e.what();
        // No entry changes, so the same entry comes first again next time and later entries wait
        // behind it.
        return TOutboxSend::Unreachable;
    }
    m_sendingKey.clear();
    m_lastFailure.clear();
    Stage(TOutboxStage::AfterReply);
    // Found again: the list may have changed while the request waited.
    TOutboxEntry* entry = Find(key);
    // An entry no longer in the list has nothing left to record, so this is reported as Sent.
    if (!entry)
        return TOutboxSend::Sent;
    if (outcome.Result == TPostResult::Refused) {
        entry->State = TOutboxEntry::TState::Refused;
        entry->Reason = outcome.Refusal;
        Save();
        return TOutboxSend::Refused;
    }
    // entry points into the vector, so its offset from data() is its index.
    m_entries.erase(m_entries.begin() + (entry - m_entries.data()));
    Save();
    return TOutboxSend::Sent;
}

} // namespace quillet
