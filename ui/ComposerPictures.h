#pragma once

#include "service/RelayApi.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <vector>

class QHBoxLayout;
class QImage;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace quillet {

// The pictures attached to a status in the composer: "添加图片" picks files, an image pasted
// into the editor is attached too; each shows as a thumbnail with a remove button and an
// optional description for screen readers. What the relay would refuse (a fifth picture,
// another type, over 5 MB, too many pixels) is refused here with a warning, and nothing typed
// or attached before is lost.
class TComposerPictures : public QWidget {
    Q_OBJECT
public:
    static constexpr int MaxPictures = 4;
    static constexpr qint64 MaxBytes = 5 * 1024 * 1024;
    static constexpr qint64 MaxPixels = 40'000'000;

    explicit TComposerPictures(QWidget* parent = nullptr);

    // Attaches an image pasted into editor (Ctrl+V, Shift+Insert) instead of the editor.
    void WatchPaste(QPlainTextEdit* editor);
    // Attaches a picture from its bytes; false (after a warning) when it is refused.
    bool Attach(const QByteArray& bytes, const QString& name);
    bool AttachFile(const QString& path);
    bool AttachImage(const QImage& image);
    void Remove(int index);
    void Clear();
    int Count() const { return static_cast<int>(m_pictures.size()); }
    // The pictures as a post sends them, with their descriptions, in order.
    std::vector<TPostPicture> Pictures() const;

    // Asks for the files to attach; tests replace it. By default a file dialog.
    std::function<QStringList()> ChooseFiles;

    QPushButton* btnAddPicture;

signals:
    void Changed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct TPicture {
        QByteArray Bytes;
        QString MimeType;
        QString Name;
        QWidget* Item = nullptr;
        QLineEdit* Description = nullptr;
    };

    void AddClick();
    QWidget* MakeItem(const TPicture& picture, const QImage& thumbnail);
    // Names the items after their places, which change when one is removed.
    void RenameItems();

    std::vector<TPicture> m_pictures;
    QHBoxLayout* m_row;
};

} // namespace quillet
