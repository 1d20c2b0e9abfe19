/*
 * Builds list viewers: a widget that wraps a rich-text view whose document holds one single-column
 * table, with each kept context drawn as one row at the same index in Contexts and in the table.
 * Adding a context stores it first, creates the table if there is none, then draws it through the
 * virtual RenderContext and reformats, with a TViewerGuard catching a viewer that was emptied or
 * destroyed while drawing. Emptying the viewer raises m_generation and cancels downloads. A
 * picture that is not cached is drawn as a placeholder, and its download callback carries the
 * generation and the row pointer, so a late arrival for a stale row is dropped.
 */
#include "views/CustomView.h"

#include "net/PictureLoader.h"
#include "net/web_connect.h"
#include "platform/Graphic.h"

#include <QVBoxLayout>
#include <stdexcept>
#include <typeinfo>

namespace quillet {

namespace {

// A 1×1 fully transparent image, used when the fallback picture cannot be loaded, so that a
// picture item still sits at the recorded item number for the download to replace.
QImage BlankDot() {
    QImage dot(1, 1, QImage::Format_ARGB32);
    dot.fill(Qt::transparent);
    return dot;
}

} // namespace

// Styles are referred to by position, so the order of TextStyles and ParaStyles must match
// TBaseTextStyle and TBaseParaStyle; for example "Button Retweet" defaults to tsButton = 3, the
// fourth text style, "Button".
TRVStyle BaseViewerStyle() {
    TRVStyle style;
    const auto text = [](const char* name, const char* font, int size) {
        TRVTextStyle s;
        s.StyleName = QString::fromUtf8(name);
        s.FontName = QString::fromUtf8(font);
        s.Size = size;
        return s;
    };
    TRVTextStyle header = text("Header", "Segoe UI", 15);
    header.Jump = true;
    header.HoverColor = Qt::blue;
    TRVTextStyle link = text("Link", "Arial", 10);
    link.Color = ColorFromNumber(16744448);
    link.Jump = true;
    link.UnderlineColor = ColorFromNumber(16744448);
    link.UnderlineOnHover = true;
    TRVTextStyle button = text("Button", "Arial", 8);
    button.Color = ColorFromNumber(10485760);
    button.Jump = true;
    button.HoverColor = Qt::cyan;
    button.HoverBackColor = QPalette().color(QPalette::Button);
    button.CharSpacing = 1;
    TRVTextStyle emotion = text("emotion", "Arial", 10);
    emotion.Unicode = false;
    // Position 1 must stay "text" to match tsText = 1, and position 5 must stay "Button Sep" to
    // match tsButtonSep.
    style.TextStyles = {header,  text("text", "Arial", 10),        link, button,
                        emotion, text("Button Sep", "Segoe UI", 8)};

    const auto para = [](const char* name, TRVAlignment alignment, int defaultText) {
        TRVParaStyle p;
        p.StyleName = QString::fromUtf8(name);
        p.Alignment = alignment;
        p.DefaultTextStyle = defaultText;
        return p;
    };
    style.ParaStyles = {para("Main", rvaLeft, -1), para("Retweet", rvaLeft, -1),
                        para("Button Retweet", rvaRight, tsButton),
                        para("Button Main", rvaRight, tsButton)};
    return style;
}

TCustomViewer::TCustomViewer(QWidget* owner)
    : QWidget(owner), reText(new TRichView(this)), RVStyle(BaseViewerStyle()),
      m_pictures(new TPictureLoader(this)) {
    resize(320, 240);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(reText);
    // The view is handed the address of the member RVStyle, so later edits to RVStyle reach the
    // drawing only after ApplyStyle sets it again.
    reText->SetStyle(&RVStyle);
}

TCustomViewer::~TCustomViewer() = default;

void TCustomViewer::ApplyStyle() {
    reText->SetStyle(&RVStyle);
}

// Copies through an empty instance made by ContextClass. If Assign throws (TNodeContextOf throws
// EInvalidCast), nothing is inserted. The copy is appended at the current number of contexts.
bool TCustomViewer::AddContext(const TCustomContext& context) {
    if (!ContextClass)
        throw EAbstractError(); // a viewer that never said what it keeps cannot copy anything
    std::unique_ptr<TCustomContext> copy = ContextClass();
    copy->Assign(context);
    return AddOwnContext(static_cast<int>(Contexts.size()), std::move(copy));
}

bool TCustomViewer::AddContext(std::unique_ptr<TCustomContext> context) {
    return InsertContext(static_cast<int>(Contexts.size()), std::move(context));
}

// Every check throws before anything changes. An instance of the kept class is made only so its
// dynamic type can be compared. On an exact typeid match the caller's context itself is kept; a
// subclass does not match and is copied with Assign.
bool TCustomViewer::InsertContext(int index, std::unique_ptr<TCustomContext> context) {
    if (index < 0 || index > static_cast<int>(Contexts.size()))
        throw std::out_of_range("InsertContext: no such row");
    if (!context)
        throw std::invalid_argument("AddContext: no context");
    if (!ContextClass)
        throw EAbstractError();
    std::unique_ptr<TCustomContext> own = ContextClass();
    if (typeid(*own) == typeid(*context))
        return AddOwnContext(index, std::move(context));
    own->Assign(*context);
    return AddOwnContext(index, std::move(own));
}

bool TCustomViewer::AddOwnContext(int index, std::unique_ptr<TCustomContext> context) {
    // The context goes into Contexts before the row is drawn, so the index stays shared by both.
    // The reference points into the stored element, which stays valid whichever pointer was moved
    // in.
    TCustomContext& own = **Contexts.insert(Contexts.begin() + index, std::move(context));
    // ResetDocument raises the generation, so the guard is taken only after it; taken before, the
    // first row would look like an emptying and make the add report false.
    if (!Table)
        ResetDocument();
    const TViewerGuard guard(*this);
    RenderContext(index, own);
    // If the viewer was destroyed, `this` is gone, so the method returns without touching reText.
    if (!guard.Alive())
        return false;
    reText->Reformat();
    return true;
}

void TCustomViewer::ClearContexts() {
    // The new generation makes older guards report not alive and makes download callbacks already
    // queued ignore their picture.
    ++m_generation;
    m_pictures->CancelAll();
    while (!Contexts.empty())
        Contexts.pop_back();
    reText->Clear();
    // Clear destroyed the table, which the document owned. The null Table makes the next added row
    // create a fresh one.
    Table = nullptr;
}

void TCustomViewer::ResetDocument() {
    // ResetDocument keeps Contexts and empties only the document and the downloads, so until rows
    // are drawn again the contexts and the rows no longer match.
    ++m_generation;
    m_pictures->CancelAll();
    reText->Clear();
    CreateTable();
    reText->Format();
}

void TCustomViewer::CreateTable() {
    // Every padding and spacing is zero so the rows sit flush; the document takes ownership, and
    // Table only points into it.
    auto table = std::make_unique<TRVTableItem>(1);
    table->CellPadding = 0;
    table->CellBorderWidth = 0;
    table->CellHPadding = 0;
    table->CellVPadding = 0;
    table->CellVSpacing = 0;
    table->CellHSpacing = 0;
    table->RowRules = true;
    Table = reText->Document().AddTable(QStringLiteral("TABLE"), std::move(table));
    reText->Format();
}

void TCustomViewer::RenderContext(int index, TCustomContext&) {
    // This only inserts the row at Index; subclasses call it first and then fill cell (Index, 0).
    Table->InsertRows(index, 1);
}

bool TCustomViewer::InsertPicture(int index, const std::string& url, const std::string& tagValue,
                                  int paraNo, TRVVAlign vAlign, const QString& description) {
    if (url.empty())
        return true;
    TRVDocument& cell = RowCell(index);
    const TRVTag tag = JoinKey("image", tagValue);
    if (std::unique_ptr<TGraphic> cached = TPictureLoader::Cached(url)) {
        cell.AddHotPicture(QStringLiteral("image"), std::move(cached), paraNo, vAlign, tag);
        cell.Item(cell.ItemCount() - 1).Text = description;
        return true;
    }
    std::unique_ptr<TGraphic> fallback = FallbackPicture();
    if (!fallback) // missing or damaged: a blank dot holds the place
        fallback = std::make_unique<TGraphic>(BlankDot());
    // Taken before the append, so it is the index of the placeholder item that the download will
    // replace.
    const int itemNo = cell.ItemCount();
    cell.AddHotPicture(QStringLiteral("image"), std::move(fallback), paraNo, vAlign, tag);
    cell.Item(itemNo).Text = description;
    // The row is captured as a pointer rather than an index, because rows later inserted above it
    // shift its index; PictureArrived looks the index up again with IndexOf.
    m_pictures->Load(url, [this, generation = m_generation, row = &Table->Row(index),
                           itemNo](std::unique_ptr<TGraphic> picture) {
        PictureArrived(generation, row, itemNo, std::move(picture));
    });
    return true;
}

int TCustomViewer::PendingPictures() const {
    return m_pictures->Pending();
}

void TCustomViewer::PictureArrived(std::uint64_t generation, const TRVTableRow* row, int itemNo,
                                   std::unique_ptr<TGraphic> picture) {
    // Rows are dropped only with the whole table, which cancels the downloads; checked anyway.
    if (generation != m_generation || !Table || Table->IndexOf(row) < 0)
        return;
    // The row's current index, which may differ from the one it was drawn at.
    TRVDocument& cell = Table->Cell(Table->IndexOf(row), 0);
    // The item is replaced only if it still exists and is still a picture, so a cell edited
    // meanwhile does not get a picture over another kind of item.
    if (itemNo >= cell.ItemCount() || !cell.Item(itemNo).Picture)
        return;
    cell.SetPicture(itemNo, std::move(picture));
    reText->Reformat();
}

// Any Exception from loading gives null, and InsertPicture then uses the blank dot.
std::unique_ptr<TGraphic> FallbackPicture() {
    try {
        return LoadPictureFile(std::string(BrokenImageFile));
    } catch (const Exception&) {
        return nullptr; // missing or damaged
    }
}

// Only EFileError and EInvalidGraphic are turned into null; any other exception reaches the
// caller.
std::unique_ptr<TGraphic> FetchPicture(const std::string& url) {
    try {
        return DownloadPicture(url);
    } catch (const EFileError&) {
        return nullptr; // the fallback picture is missing
    } catch (const EInvalidGraphic&) {
        return nullptr; // the fallback picture is damaged
    }
}

} // namespace quillet
