#pragma once

#include "core/Global.h"
#include "widgets/RichView.h"

#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quillet {

class TGraphic;
class TPictureLoader;

// The class of the contexts a viewer keeps: makes a new, empty instance.
using TContextClass = std::unique_ptr<TCustomContext> (*)();

template <class T>
std::unique_ptr<TCustomContext> NewContext() {
    return std::make_unique<T>();
}

// Text styles of the base style sheet, by number.
enum TBaseTextStyle : int {
    tsHeader = 0,
    tsText = 1,
    tsLink = 2,
    tsButton = 3,
    tsEmotion = 4,
    tsButtonSep = 5,
};

// Paragraph styles of the base style sheet, by number.
enum TBaseParaStyle : int {
    psMain = 0,
    psRetweet = 1,
    psButtonRetweet = 2,
    psButtonMain = 3,
};

// The text and paragraph styles every viewer starts from.
TRVStyle BaseViewerStyle();

// A list viewer: one context per row of a one-column table named "TABLE", whose last row is
// always empty.
//
// A row is drawn without waiting for its pictures: one not in the cache is drawn as the
// fallback picture and replaced when it arrives (TPictureLoader); emptying the viewer cancels
// the downloads still running. Subclasses that wait while drawing re-check after each wait
// (TViewerGuard) and stop quietly when the viewer or its table is gone.
class TCustomViewer : public QWidget {
    Q_OBJECT
public:
    explicit TCustomViewer(QWidget* owner = nullptr);
    ~TCustomViewer() override;

    TRichView* reText;
    TRVStyle RVStyle;
    TContextClass ContextClass = nullptr;
    // The viewer's own copies, in row order.
    std::vector<std::unique_ptr<TCustomContext>> Contexts;
    TRVTableItem* Table = nullptr; // owned by the document

    // Keeps a copy of Context (made with ContextClass and Assign) and draws it as the next row.
    // False when the viewer was cleared or destroyed while the row was drawn: the caller stops
    // and, for a destroyed viewer, touches it no more. EAbstractError when no ContextClass is
    // set (nothing is added).
    bool AddContext(const TCustomContext& context);
    // As above, keeping Context itself instead of a copy when it is of the class the viewer
    // keeps (another class is copied with Assign, which may refuse it).
    bool AddContext(std::unique_ptr<TCustomContext> context);
    // As above, drawn before row Index (Index == the number of rows appends).
    bool InsertContext(int index, std::unique_ptr<TCustomContext> context);
    // Drops every context and empties the document.
    void ClearContexts();
    void ResetDocument();
    void CreateTable();

    // Call after changing RVStyle, so the view draws with it.
    void ApplyStyle();

    // Counts the times the document was emptied; rows drawn before belong to an older count.
    std::uint64_t Generation() const { return m_generation; }

    // Appends the picture at URL to the cell of row Index as a clickable picture named "image"
    // with the tag "image_" + TagValue: from the cache at once, else the fallback picture now
    // and the downloaded one in its place when it arrives. Appends nothing for an empty URL.
    // Never waits; true (kept for callers written when it could lose its row). A description
    // becomes the picture's text, which screen readers read and a pointer resting on it shows.
    bool InsertPicture(int index, const std::string& url, const std::string& tagValue, int paraNo,
                       TRVVAlign vAlign, const QString& description = {});
    // Downloads of pictures for rows drawn and not yet arrived.
    int PendingPictures() const;

protected:
    // The base inserts the row; subclasses then fill Table's cell (Index, 0) from Context.
    virtual void RenderContext(int index, TCustomContext& context);
    TRVDocument& RowCell(int index) { return Table->Cell(index, 0); }

private:
    bool AddOwnContext(int index, std::unique_ptr<TCustomContext> context);
    // Puts Picture in place of the fallback at ItemNo of Row's cell, if that row is still drawn.
    void PictureArrived(std::uint64_t generation, const TRVTableRow* row, int itemNo,
                        std::unique_ptr<TGraphic> picture);

    std::uint64_t m_generation = 0;
    TPictureLoader* m_pictures;
};

// Taken before a wait: afterwards, whether the viewer still exists and was not emptied
// meanwhile (its rows, its table and its contexts are still the ones seen before the wait).
class TViewerGuard {
public:
    explicit TViewerGuard(TCustomViewer& viewer)
        : m_viewer(&viewer), m_generation(viewer.Generation()) {}
    bool Alive() const { return m_viewer && m_viewer->Generation() == m_generation; }

private:
    QPointer<TCustomViewer> m_viewer;
    std::uint64_t m_generation;
};

// The picture shown while a row's picture is on its way; none when it is missing or damaged.
std::unique_ptr<TGraphic> FallbackPicture();

// DownloadPicture for a viewer: a picture, or none when nothing usable arrived. A fallback
// picture that is missing or unreadable gives none as well, so the row is drawn without it.
std::unique_ptr<TGraphic> FetchPicture(const std::string& url);

} // namespace quillet
