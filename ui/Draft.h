#pragma once

#include "core/Global.h"

#include <QObject>
#include <QString>
#include <string>

class QPlainTextEdit;
class QTimer;

namespace quillet {

// Where an editor's unsent text is kept for one relay user and one linked account; Kind tells
// the editors apart ("status", "repost_<status id>").
QString DraftPath(const std::string& userID, TAccount_Type type, const std::string& accountName,
                  const QString& kind);

// Keeps an editor's text on disk as it is typed, a moment after the last key, so a crash or a
// killed process loses at most that moment. Each write goes to a temporary file renamed over
// the draft, so a draft is never found half written.
class TDraft : public QObject {
    Q_OBJECT
public:
    explicit TDraft(QPlainTextEdit* editor);

    // Writes what waits to the old file, then follows Path ("" keeps nothing on disk).
    void SetFile(const QString& path);
    QString File() const { return m_path; }
    // The text kept in the file; "" when there is none.
    QString Load() const;
    // Writes the editor's text now, if a write waits.
    void Flush();
    // Forgets the draft: the text was posted.
    void Clear();

    static constexpr int DelayMs = 300;

private:
    void Save();

    QPlainTextEdit* m_editor;
    QTimer* m_timer;
    QString m_path;
};

} // namespace quillet
