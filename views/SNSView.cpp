/*
 * Turns status nodes from relay replies into TSNSContext records and draws each as one row of a
 * rich-text viewer. Parse copies counts, author, pictures and one level of repost out of the
 * context's own node. RenderContext then writes, in order, the avatar, author header, text blocks,
 * pictures, an optional repost block, and a closing line of time, source and action links. Action
 * links carry "button_row" tags; reTextJump parses them back, corrects the row from the clicked
 * cell, and hands that row's node to OnSNSButtonClick, while other tags are split into category
 * and extra for images or OnSNSLinkClick.
 */
#include "views/SNSView.h"

#include "core/Global.h"
#include "data/XMLObj.h"
#include "platform/Graphic.h"
#include "views/NodeRead.h"
#include "widgets/FrmLargeImage.h"
#include "widgets/Translation.h"

#include <QCoreApplication>
#include <QString>
#include <cctype>
#include <charconv>
#include <filesystem>

namespace quillet {

namespace {

QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

// A name from a reply must stay a file name inside the emotion folder.
bool SafeEmotionName(const std::string& name) {
    // Examples: "smile" passes, while "", ".hidden", "../x" and "a/b" are refused and the emotion
    // is drawn as text.
    return !name.empty() && name.front() != '.' && name.find_first_of("/\\") == std::string::npos;
}

int ParseDecimal(std::string_view text, std::string_view tag) {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars must use up the whole text: for "12x" it stops after "12", so end differs and the
    // tag is refused; the empty check turns "" into the same error, and the message quotes the
    // whole tag, not the failing half.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        throw EConvertError("'" + std::string(tag) + "' is not a valid button tag");
    return value;
}

} // namespace

// Without a pictures list, the single Image is still returned with an empty description, even when
// its URLs are empty.
std::vector<TStatusPicture> PicturesToDraw(const TSNSContext& context) {
    if (!context.Pictures.empty())
        return context.Pictures;
    return {{context.Image, {}}};
}

// ---- TSNSContext ----

TSNSContext::TSNSContext() : Node(std::make_unique<TNodeDict>()) {}

TSNSContext::~TSNSContext() = default;

// Reads only this status's own entries; Parse adds the repost.
void TSNSContext::ParseOwn() {
    const TNode* node = Node.get();
    ID = EntryText(node, "id");
    Image.SmallURL = EntryText(node, "image/small_url");
    Image.LargeURL = EntryText(node, "image/large_url");
    // Cleared first so that parsing again, as Assign does, does not append to the old list.
    Pictures.clear();
    const TNode* pictures = NodeEntry(node, "pictures");
    // Only a TNodeList counts: a "pictures" entry of another node kind, or none, gives zero
    // pictures; the list is indexed from 1 to Count.
    const int count = pictures && dynamic_cast<const TNodeList*>(pictures) ? pictures->Count() : 0;
    for (int i = 1; i <= count; ++i) {
        const TNode* picture = pictures->GetByIndex(i);
        Pictures.push_back({{EntryText(picture, "large_url"), EntryText(picture, "small_url")},
                            EntryText(picture, "alt")});
    }
    FavorCount = EntryCount(node, "favor_count");
    RetweetCount = EntryCount(node, "retweet_count");
    CommentCount = EntryCount(node, "comment_count");
    GoodCount = EntryCount(node, "good_count");
    Liked = EntryBool(node, "liked");
    Favourited = EntryBool(node, "favourited");
    User = ReadUserContext(NodeEntry(node, "user"));
}

// The status's own fields are filled before the repost is looked at, so a status whose repost is
// missing or has no "id" still parses fully, with HasRetweet false and any earlier Retweet
// dropped.
void TSNSContext::Parse() {
    ParseOwn();
    const TNode* repost = NodeEntry(Node.get(), "retweet");
    HasRetweet = repost && IsStatusNode(*repost);
    if (!HasRetweet) {
        Retweet.reset();
        return;
    }
    // Only one level: the reposted status is drawn without a repost of its own.
    auto retweet = std::make_unique<TSNSContext>();
    // The repost reads from a dictionary of its own, filled from the "retweet" entry, rather than
    // from the outer Node.
    retweet->Node->Assign(*repost);
    retweet->ParseOwn();
    Retweet = std::move(retweet);
}

void TSNSContext::Assign(const TCustomContext& source) {
    const auto* other = dynamic_cast<const TSNSContext*>(&source);
    if (!other)
        throw EInvalidCast();
    Image = other->Image;
    Pictures = other->Pictures;
    CommentCount = other->CommentCount;
    RetweetCount = other->RetweetCount;
    GoodCount = other->GoodCount;
    FavorCount = other->FavorCount;
    // Buttons and AccountType are the only fields here that Parse does not derive from Node, so
    // these copies are the ones that last; the rest are read again from the copied node below.
    Buttons = other->Buttons;
    User = other->User;
    AccountType = other->AccountType;
    // Node is a unique_ptr and may be null; a fresh dictionary is made so the copy never goes
    // through null.
    if (!Node)
        Node = std::make_unique<TNodeDict>();
    Node->Assign(*other->Node);
    Parse();
    // Parse built a new Retweet with default Buttons and AccountType; they are taken from the
    // source's repost, and stay default when the source has none.
    if (Retweet && other->Retweet) {
        Retweet->Buttons = other->Retweet->Buttons;
        Retweet->AccountType = other->Retweet->AccountType;
    }
}

bool IsStatusNode(const TNode& node) {
    // The cast rules out every node that is not a TNodeDict before its "id" entry is looked up.
    return dynamic_cast<const TNodeDict*>(&node) && NodeEntry(&node, "id");
}

TUserContext ReadUserContext(const TNode* userNode) {
    TUserContext user;
    user.ID = EntryText(userNode, "id");
    user.ScreenName = EntryText(userNode, "screen_name");
    // DisplayName starts as the screen name; no separate display-name entry is read.
    user.DisplayName = user.ScreenName;
    user.Gender = EntryText(userNode, "gender");
    user.Location = EntryText(userNode, "location");
    user.Description = EntryText(userNode, "description");
    user.Website = EntryText(userNode, "website");
    user.Verified = EntryBool(userNode, "verified");
    user.ProfileImage.LargeURL = EntryText(userNode, "profile_image/large_url");
    user.ProfileImage.SmallURL = EntryText(userNode, "profile_image/small_url");
    return user;
}

// The listed order does not matter: a TreButtonType is a bit set, and RenderButtons draws the
// links by ordinal.
TreButtonType ButtonSet(TAccount_Type accountType) {
    switch (accountType) {
    case atSina:
        return {btComment, btRetweet, btGood, btFavor};
    case atTwitter:
        return {btReply, btRetweet, btFavor};
    case atFacebook:
        return {btComment, btRetweet, btGood};
    case atBluesky:
        // The relay offers no likes or favourites for bluesky.
        return {btComment, btRetweet};
    }
    // An account type outside the four cases gets an empty set, so its rows draw no links.
    return {};
}

// ---- Tags and captions ----

std::pair<std::string, std::string> SplitKey(std::string_view tag) {
    // Splits at the first underscore only: "mention_a_b" gives "mention" and "a_b".
    const std::size_t at = tag.find('_');
    if (at == std::string_view::npos)
        return {std::string(), std::string(tag)};
    return {std::string(tag.substr(0, at)), std::string(tag.substr(at + 1))};
}

std::string ButtonTag(TreButtonTypeElement button, int row) {
    // The ordinal comes first and is a digit, which is how RedrawButtons and reTextJump tell
    // button tags from category tags such as the header's.
    return std::to_string(int(button)) + "_" + std::to_string(row);
}

TButtonTagValue ParseButtonTag(std::string_view tag) {
    const std::size_t at = tag.find('_');
    if (at == std::string_view::npos)
        throw EConvertError("'" + std::string(tag) + "' is not a valid button tag");
    // Both halves must be whole decimals: "2_15" gives button 2, row 15, while "2_" or "x_1" raise
    // EConvertError; callers check the button against ButtonKindCount.
    return {static_cast<std::uint8_t>(ParseDecimal(tag.substr(0, at), tag)),
            ParseDecimal(tag.substr(at + 1), tag)};
}

std::string TimeAndSourceLine(std::string_view time, std::string_view source) {
    // Checked first, so a missing time yields "" without calling FormatServiceTime; the source is
    // appended as it is, even when empty.
    if (time.empty())
        return {};
    return FormatServiceTime(time) +
           Translated(QT_TRANSLATE_NOOP("quillet", " 来自 ")).toStdString() + std::string(source);
}

std::string CountCaption(std::string_view caption, std::int64_t count) {
    if (count == 0)
        return std::string(caption);
    // A negative count is still shown, e.g. "评论(-1)".
    return std::string(caption) + "(" + std::to_string(count) + ")";
}

std::string ButtonCaption(TreButtonTypeElement button, const TSNSContext& context) {
    const std::string caption = Translated(ButtonCaptions[button]).toStdString();
    switch (button) {
    case btComment:
        return CountCaption(caption, context.CommentCount);
    case btRetweet:
        return CountCaption(caption, context.RetweetCount);
    case btGood:
        // A status the account likes says so; a click takes the like back.
        if (context.Liked)
            return CountCaption(QCoreApplication::translate("TSNSViewer", "已赞").toStdString(),
                                context.GoodCount);
        return CountCaption(caption, context.GoodCount);
    // The favourite link never shows FavorCount: a kept status shows only the kept caption, any
    // other the plain caption.
    case btFavor:
        if (context.Favourited)
            return QCoreApplication::translate("TSNSViewer", "已收藏").toStdString();
        return std::string(caption);
    // Reply and delete carry no count.
    default:
        return std::string(caption);
    }
}

// ---- TSNSViewer ----

TSNSViewer::TSNSViewer(QWidget* owner) : TCustomViewer(owner) {
    ContextClass = &NewContext<TSNSContext>;

    TRVTextStyle timeAndApp;
    timeAndApp.StyleName = QStringLiteral("Time&App");
    timeAndApp.FontName = QStringLiteral("Segoe UI");
    timeAndApp.Size = 8;
    timeAndApp.Color = Qt::black;
    // Resizing to tsTimeAndApp before the push puts the new style at index 6: styles beyond it are
    // dropped, and missing ones below it are default-constructed.
    RVStyle.TextStyles.resize(tsTimeAndApp);
    RVStyle.TextStyles.push_back(timeAndApp);

    struct Para {
        const char* name;
        int indent;
        TRVAlignment alignment;
        int defaultTextStyle;
    };
    // Each entry's position is its paragraph style number, so the order must agree with psMain,
    // psRetweet, psButtonRetweet and psButtonMain used elsewhere in this viewer; -1 leaves the
    // text paragraphs without a default text style.
    static constexpr Para paras[] = {{"Main", 20, rvaLeft, -1},
                                     {"Retweet", 40, rvaLeft, -1},
                                     {"Button Retweet", 40, rvaLeft, tsButton},
                                     {"Button Main", 20, rvaLeft, tsButton}};
    RVStyle.ParaStyles.clear();
    for (const Para& p : paras) {
        TRVParaStyle style;
        style.StyleName = QString::fromLatin1(p.name);
        style.LeftIndent = p.indent;
        style.RightIndent = p.indent;
        style.Alignment = p.alignment;
        style.LineSpacing = 150;
        style.DefaultTextStyle = p.defaultTextStyle;
        RVStyle.ParaStyles.push_back(style);
    }
    RVStyle.Color = ColorFromNumber(15329769);
    // Must follow the paragraph styles, since SetRetweetColor indexes them with at() and would
    // throw on an empty list.
    SetRetweetColor(ColorFromNumber(15921906));
    connect(reText, &TRichView::Jump, this, &TSNSViewer::reTextJump);
}

void TSNSViewer::SetRetweetColor(const QColor& color) {
    m_retweetColor = color;
    RVStyle.ParaStyles.at(psRetweet).Background = color;
    RVStyle.ParaStyles.at(psButtonRetweet).Background = color;
    ApplyStyle();
}

void TSNSViewer::RenderContext(int index, TCustomContext& context) {
    TCustomViewer::RenderContext(index, context);
    // Relies on every context of this viewer being a TSNSContext; nothing checks it.
    const auto& c = static_cast<const TSNSContext&>(context);
    // Each picture is a wait: after it the cell is looked up again, and a row that went away
    // meanwhile is left alone.
    if (!InsertPicture(index, c.User.ProfileImage.SmallURL, c.User.ProfileImage.LargeURL, psMain,
                       rvvaAbsMiddle))
        return;
    // The cell is fetched only after the avatar's wait, and again after each later wait, so no
    // reference is kept across a wait in which the table could change.
    TRVDocument& cell = RowCell(index);
    // Continues the avatar's paragraph (-1); the tag holds the category "header" and the user id,
    // which reTextJump splits at the first underscore for OnSNSLinkClick.
    cell.AddText(Q(c.User.ScreenName), tsHeader, -1, JoinKey("header", c.User.ID));
    // The first text block opens a new psMain paragraph, so the text starts on its own line.
    RenderBlocks(cell, psMain, *c.Node);
    for (const TStatusPicture& picture : PicturesToDraw(c)) {
        if (!InsertPicture(index, picture.URLs.SmallURL, picture.URLs.LargeURL, psMain,
                           rvvaBaseline, Q(picture.Description)))
            return;
    }
    // A repost without an "id" left HasRetweet false and draws nothing; a false from RenderRetweet
    // means the row went away during one of its picture waits.
    if (c.HasRetweet && c.Retweet && !RenderRetweet(index, c))
        return;
    // The time line and the links close the row: they read as this status's, not the next's.
    TRVDocument& end = RowCell(index);
    // The time is read from the outer node; without a time line, RenderButtons opens the button
    // paragraph itself.
    const bool timed = RenderTimeAndSource(end, psButtonMain, EntryText(c.Node.get(), "time"),
                                           EntryText(c.Node.get(), "application"));
    RenderButtons(c.Buttons, end, false, index, c, timed);
}

bool TSNSViewer::RenderRetweet(int index, const TSNSContext& context) {
    // Callers check Retweet first; it is dereferenced here without a check.
    const TSNSContext& r = *context.Retweet;
    TRVDocument& cell = RowCell(index);
    // Opens a psRetweet paragraph, whose background is the retweet colour.
    cell.AddText(Q(r.User.ScreenName), tsHeader, psRetweet, JoinKey("header", r.User.ID));
    RenderBlocks(cell, psRetweet, *r.Node);
    for (const TStatusPicture& picture : PicturesToDraw(r)) {
        if (!InsertPicture(index, picture.URLs.SmallURL, picture.URLs.LargeURL, psRetweet,
                           rvvaBaseline, Q(picture.Description)))
            return false;
    }
    TRVDocument& end = RowCell(index);
    // The repost's time and source come from the outer node's "retweet" entry, the same data the
    // repost's own Node was copied from.
    const bool timed =
        RenderTimeAndSource(end, psButtonRetweet, EntryText(context.Node.get(), "retweet/time"),
                            EntryText(context.Node.get(), "retweet/application"));
    // The tags carry the outer row, so a click reports the status shown in that row.
    RenderButtons(r.Buttons, end, true, index, r, timed);
    return true;
}

void TSNSViewer::RenderBlocks(TRVDocument& cell, int firstParaNo, const TNode& statusNode) {
    const TNode* blocks = NodePath(&statusNode, "text/blocks");
    const int count = blocks && dynamic_cast<const TNodeList*>(blocks) ? blocks->Count() : 0;
    // The style carries over between blocks: in "normal, url, other", the block of unknown type
    // "other" is drawn in link style but with no tag.
    int style = tsText;
    for (int i = 1; i <= count; ++i) {
        const TNode* block = blocks->GetByIndex(i);
        const int paraNo = i == 1 ? firstParaNo : -1;
        const std::string type = EntryText(block, "texttype");
        const std::string text = EntryText(block, "text");
        std::string tag;
        if (type == "normal") {
            style = tsText;
        } else if (type == "url" || type == "mention" || type == "trend") {
            style = tsLink;
            tag = JoinKey(type, EntryText(block, "extra"));
        } else if (type == "emotion") {
            style = tsEmotion;
            // A placed emotion picture replaces its text; otherwise the name is added as tsEmotion
            // text.
            if (InsertEmotion(cell, text))
                continue;
        }
        // An empty tag adds plain text that is no jump target.
        cell.AddText(Q(text), style, paraNo, tag.empty() ? TRVTag{} : TRVTag{tag});
    }
}

bool TSNSViewer::InsertEmotion(TRVDocument& cell, const std::string& name) {
    if (!SafeEmotionName(name))
        return false;
    // For the name "smile" this is EmotionSinaPath followed by "/smile.gif".
    const std::string file = EmotionSinaPath + "/" + name + ".gif";
    std::error_code error;
    // The error_code overload keeps a missing folder or access error from throwing; any such
    // failure counts as no file, and the text is drawn.
    if (!std::filesystem::is_regular_file(std::filesystem::u8path(file), error))
        return false;
    std::unique_ptr<TGraphic> picture;
    try {
        picture = LoadPictureFile(file);
    } catch (const Exception&) {
        return false; // an unreadable file shows the emotion's text, like a missing one
    }
    // Only GIF pictures are placed; another format falls back to the text as well.
    if (!picture || picture->Format() != TGraphicFormat::gfGIF)
        return false;
    cell.AddPicture(QStringLiteral("emotion"), std::move(picture), -1, rvvaBaseline);
    return true;
}

void TSNSViewer::RenderButtons(TreButtonType buttons, TRVDocument& cell, bool isRetweet, int row,
                               const TSNSContext& context, bool continued) {
    const int paraNo = isRetweet ? psButtonRetweet : psButtonMain;
    bool first = true;
    // Ordinals are walked in order, so links always show in ordinal order whatever set was passed.
    for (int kind = 0; kind < ButtonKindCount; ++kind) {
        const auto button = static_cast<TreButtonTypeElement>(kind);
        if (!buttons.Contains(button))
            continue;
        // With continued false and {comment, retweet}, the first caption opens paraNo with no
        // separator and the second follows " | "; with continued true, the first follows four
        // spaces in the time line's paragraph.
        if (!first || continued)
            cell.AddText(first ? QStringLiteral("    ") : QStringLiteral(" | "), tsButtonSep, -1);
        cell.AddText(Q(ButtonCaption(button, context)), tsButton, first && !continued ? paraNo : -1,
                     ButtonTag(button, row));
        first = false;
    }
}

bool TSNSViewer::RenderTimeAndSource(TRVDocument& cell, int paraNo, const std::string& time,
                                     const std::string& source) {
    std::string line;
    try {
        // Only EConvertError is caught; other exceptions from formatting reach the caller.
        line = TimeAndSourceLine(time, source);
    } catch (const EConvertError&) {
        return false; // an unreadable time leaves the row without its time line
    }
    if (line.empty())
        return false;
    cell.AddText(Q(line), tsTimeAndApp, paraNo);
    return true;
}

int TSNSViewer::RowOfNode(const TNode* node) const {
    // Compares pointers, not contents: only a node a context owns, such as the one handed to
    // OnSNSButtonClick, is found; a null node returns -1 without scanning.
    for (std::size_t row = 0; node && row < Contexts.size(); ++row) {
        if (static_cast<const TSNSContext&>(*Contexts[row]).Node.get() == node)
            return int(row);
    }
    return -1;
}

void TSNSViewer::RedrawButtons(int row) {
    if (!Table || row < 0 || row >= int(Contexts.size()) || row >= Table->RowCount())
        return;
    const auto& context = static_cast<const TSNSContext&>(*Contexts[std::size_t(row)]);
    TRVDocument& cell = RowCell(row);
    for (int i = 0; i < cell.ItemCount(); ++i) {
        const std::string tag = TagText(cell.Item(i).Tag);
        // The links of a reposted status carry the same row, and its own counts.
        if (tag.empty() || !std::isdigit(static_cast<unsigned char>(tag.front())) ||
            cell.Paragraph(cell.Item(i).ParaIndex).StyleNo == psButtonRetweet)
            continue;
        // Only digit-led tags are button tags; one that is not of the form "n_m", like "2x_1",
        // makes ParseButtonTag throw EConvertError out of this method.
        const TButtonTagValue value = ParseButtonTag(tag);
        // A tag naming another row, or an ordinal beyond the known kinds, is left as drawn.
        if (value.Row != row || value.Button >= ButtonKindCount)
            continue;
        const QString caption =
            Q(ButtonCaption(static_cast<TreButtonTypeElement>(value.Button), context));
        // Only changed captions are set, and the view is reformatted once after the loop.
        if (cell.Item(i).Text != caption)
            cell.SetText(i, caption);
    }
    reText->Reformat();
}

void TSNSViewer::reTextJump(int id) {
    const std::string tag = TagText(reText->JumpTag(id));
    if (tag.empty())
        return;
    // The handlers may wait, and this viewer may be cleared or destroyed meanwhile: they run
    // from copies, and nothing of the viewer is touched after them.
    if (std::isdigit(static_cast<unsigned char>(tag.front()))) {
        TButtonTagValue value = ParseButtonTag(tag);
        // Rows drawn above this one since moved it down: its cell knows where it is now.
        const TRVJumpLocation at = reText->JumpLocation(id);
        // Without an owner row, the row from the tag is kept; either row is range-checked below.
        if (Table && at.Document && at.Document->OwnerRow())
            value.Row = Table->IndexOf(at.Document->OwnerRow());
        if (!OnSNSButtonClick || value.Button >= ButtonKindCount || value.Row < 0 ||
            value.Row >= int(Contexts.size()))
            return;
        auto& context = static_cast<TSNSContext&>(*Contexts[std::size_t(value.Row)]);
        // The handler is copied first, so a handler that replaces OnSNSButtonClick does not
        // destroy the function still running.
        const TSNSButtonClick handler = OnSNSButtonClick;
        handler(this, static_cast<TreButtonTypeElement>(value.Button), context.Node.get());
        return;
    }
    // A tag without an underscore gives an empty category and the whole tag as extra, and reaches
    // OnSNSLinkClick that way.
    const auto [category, extra] = SplitKey(tag);
    // Image tags are fetched and shown large here and never reach OnSNSLinkClick.
    if (category == "image") {
        if (auto picture = FetchPicture(extra))
            ShowLargeImage(std::move(picture));
        return;
    }
    if (!OnSNSLinkClick)
        return;
    const TRVJumpLocation at = reText->JumpLocation(id);
    // Stored before the handler runs, so ClickedLinkText is current inside it; a click with no
    // document stores empty text.
    m_clickedLinkText = at.Document ? at.Document->Item(at.ItemNo).Text.toStdString() : "";
    const TSNSLinkClick handler = OnSNSLinkClick;
    handler(this, category, extra);
}

} // namespace quillet
