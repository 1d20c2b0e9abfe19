// Filling the status viewer offscreen from a timeline whose pictures are already in the cache.
//   bench_fill time   prints "fill64_ms=A fill640_ms=B sethtml64_ms=C" (medians, alternated)
//   bench_fill rss N  fills N statuses and prints "rss_kb=R" (resident memory after the fill)
#include "core/Global.h"
#include "core/PictureCache.h"
#include "data/XMLObj.h"
#include "net/Cache_.h"
#include "net/web_connect.h"
#include "platform/Graphic.h"
#include "tests/support/ResidentMemory.h"
#include "views/NodeRead.h"
#include "views/SNSView.h"
#include "views/TimelineFill.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTextDocument>
#include <QUrl>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace quillet;

// Status n takes author n % 24, so over 640 statuses each profile picture is shared by about 27
// rows.
constexpr int kAuthors = 24;  // profile pictures shared by many rows
// Image(n) gives a picture only when n % 3 == 0, using StatusPicture(n / 3 % 40). Of 640 statuses,
// 214 show a picture, and status 120 reuses picture 0.
constexpr int kPictures = 40; // status pictures, one on every third status
// An odd count lets Median return the true middle sample, index 3 of the 7 sorted values.
constexpr int kRounds = 7;

// The number 1000 + author is the same one User puts in the id. Each author therefore has one URL,
// which CachePictures saves and every row of that author points at.
std::string AuthorPicture(int author) {
    return "http://tp1.sinaimg.cn/" + std::to_string(1000 + author) + "/50/1.jpg";
}
std::string StatusPicture(int n) {
    return "http://ww2.sinaimg.cn/thumbnail/bench" + std::to_string(n) + ".jpg";
}

// Wraps the value as a typed string element. The value goes in unescaped, so fixture texts must
// not contain XML markup characters.
std::string Str(const char* key, const std::string& value) {
    return std::string("<") + key + " type=\"str\">" + value + "</" + key + ">";
}

// One text block with texttype, text and extra: the three entries StatusHtml reads back from
// text/blocks.
std::string Block(const char* type, const std::string& text, const std::string& extra) {
    return "<block type=\"dict\">" + Str("texttype", type) + Str("text", text) +
           Str("extra", extra) + "</block>";
}

// Both the large and small profile URLs name the same file, so one cached picture serves either
// size.
std::string User(int author) {
    const std::string id = std::to_string(1000 + author);
    return "<user type=\"dict\">" + Str("id", id) + Str("screen_name", "作者" + id) +
           "<profile_image type=\"dict\">" + Str("large_url", AuthorPicture(author)) +
           Str("small_url", AuthorPicture(author)) + "</profile_image></user>";
}

// Six blocks per status. The number n in the first block keeps every status's text distinct.
std::string Text(int n) {
    return "<text type=\"dict\">" + Str("text", "status") + "<blocks type=\"list\">" +
           Block("normal", "早上好，今天跑了五公里，天气很好 " + std::to_string(n) + " ", "") +
           Block("mention", "@小明", "小明") + Block("normal", " 看看这个 ", "") +
           Block("url", "http://t.cn/h5mwx", "http://t.cn/h5mwx") +
           Block("trend", "#周末#", "周末") + Block("emotion", "哈哈", "") + "</blocks></text>";
}

// For two statuses in three, both URLs are empty, and StatusHtml then leaves out the picture
// paragraph.
std::string Image(int n) {
    const std::string url = n % 3 == 0 ? StatusPicture(n / 3 % kPictures) : "";
    return "<image type=\"dict\">" + Str("large_url", url) + Str("small_url", url) + "</image>";
}

// Counts, time and application are the same for every status, so rows differ only in text number,
// author and picture.
std::string Status(int n) {
    std::string s = "<status type=\"dict\">" + Str("id", std::to_string(3512339184700000 + n)) +
                    Text(n) + Image(n) + User(n % kAuthors) +
                    "<comment_count type=\"int\">12</comment_count>"
                    "<retweet_count type=\"int\">3</retweet_count>"
                    "<good_count type=\"int\">40</good_count>"
                    "<favor_count type=\"int\">1</favor_count>" +
                    Str("time", "2010-10-20 12:34:56+0800") + Str("application", "新浪微博");
    // The repost takes id 3512339184600000 + n, the text and image of n + 1, and author (n + 7) %
    // 24. Status 4 embeds author 11 and no picture, since 5 % 3 != 0. Status 8 embeds picture 3,
    // from Image(9).
    if (n % 5 == 4) // every fifth status reposts another
        s += "<retweet type=\"dict\">" + Str("id", std::to_string(3512339184600000 + n)) +
             Text(n + 1) + Image(n + 1) + User((n + 7) % kAuthors) +
             Str("time", "2010-10-20 11:00:00+0800") + Str("application", "Quillet") + "</retweet>";
    return s + "</status>";
}

// Builds all statuses as one reply under reply/result and parses it once. Fill and TimelineHtml
// then read any prefix of it.
std::unique_ptr<TNodeDict> Timeline(int count) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><reply><result type=\"list\">";
    for (int n = 0; n < count; ++n)
        xml += Status(n);
    return ParseReply(xml + "</result></reply>");
}

// Puts every picture of the fixture in the cache, as a download would have.
void CachePictures() {
    // Profile pictures are 50 x 50, status thumbnails 120 x 90, as the networks send them.
    const auto save = [](const std::string& url, int n, QSize size) {
        QImage image(size, QImage::Format_RGB32);
        image.fill(QColor::fromHsv(n * 7 % 360, 160, 200));
        QPainter(&image).drawText(image.rect(), Qt::AlignCenter, QString::number(n));
        const std::string name = CacheFileName(url);
        Cache().SavePicture(name, TGraphic(image));
        // Downloaded in an earlier session.
        std::filesystem::last_write_time(Cache().PicturesDir() + "/" + name,
                                         std::filesystem::file_time_type::clock::now() -
                                             std::chrono::hours(1));
    };
    for (int a = 0; a < kAuthors; ++a)
        save(AuthorPicture(a), a, QSize(50, 50));
    for (int p = 0; p < kPictures; ++p)
        save(StatusPicture(p), 100 + p, QSize(120, 90));
    // As at the start of a session: the files are there, nothing is decoded yet.
    PictureCache().Clear();
}

// Asking the layout for the document size makes it lay the whole document out now, so timings
// include the layout that painting would otherwise do later.
void LayOut(QTextDocument* document) {
    document->documentLayout()->documentSize();
}

// Adds Count statuses to an empty viewer and lays them out.
void Fill(TSNSViewer& viewer, const TNodeDict& reply, int count) {
    // Items are read from 1 to count, so count must not exceed the 640 statuses in the reply.
    const TNode* result = reply.GetByKey("result");
    for (int i = 1; i <= count; ++i) {
        std::unique_ptr<TSNSContext> context = MakeStatusContext(*result->GetItem(i));
        // Each context gets the same account type that main gives the cache.
        context->AccountType = atSina;
        viewer.AddContext(std::move(context));
    }
    // Laid out once, after every row is added, so a fill times a single layout of the whole
    // document.
    LayOut(viewer.reText->document());
}

// Escaping keeps names and texts as text in the HTML, not markup.
QString Esc(const std::string& s) {
    return QString::fromStdString(s).toHtmlEscaped();
}

// Points the HTML at the same file the viewer's cache holds, found by CacheFileName under
// PicturesDir. The file exists because CachePictures saved it.
QString FileUrl(const std::string& url) {
    return QUrl::fromLocalFile(
               QString::fromStdString(Cache().PicturesDir() + "/" + CacheFileName(url)))
        .toString(QUrl::FullyEncoded);
}

// The same rows as HTML: author picture and name, text with links, picture, a repost block,
// the button links and the time line.
QString StatusHtml(const TSNSContext& c, bool repost) {
    QString html;
    // A repost shows no author picture, only the name line; the nested call below passes true.
    if (!repost)
        html += QStringLiteral("<img src=\"%1\" align=\"middle\">")
                    .arg(FileUrl(c.User.ProfileImage.SmallURL));
    html += QStringLiteral("<a href=\"header_%1\"><b>%2</b></a><p>")
                .arg(Esc(c.User.ID), Esc(c.User.ScreenName));
    // If the node has no text/blocks path, blocks is null and the loop adds no text.
    const TNode* blocks = NodePath(c.Node.get(), "text/blocks");
    for (int i = 1; blocks && i <= blocks->Count(); ++i) {
        const TNode* block = blocks->GetByIndex(i);
        const std::string type = EntryText(block, "texttype");
        const QString text = Esc(EntryText(block, "text"));
        // Only these three block types become links, with href built as type, underscore, extra; a
        // trend block, for example, gets trend_ followed by its extra text. Other types add plain
        // escaped text.
        if (type == "url" || type == "mention" || type == "trend")
            html += QStringLiteral("<a href=\"%1_%2\">%3</a>")
                        .arg(Esc(type), Esc(EntryText(block, "extra")), text);
        else
            html += text;
    }
    html += QStringLiteral("</p>");
    if (!c.Image.SmallURL.empty())
        html += QStringLiteral("<p><a href=\"image_x\"><img src=\"%1\"></a></p>")
                    .arg(FileUrl(c.Image.SmallURL));
    // A repost table is added only when the flag is set and the nested context exists. It holds
    // the reposted status drawn by the recursive call.
    if (c.HasRetweet && c.Retweet)
        html += QStringLiteral("<table width=\"100%\" bgcolor=\"#f2f2f2\"><tr><td>") +
                StatusHtml(*c.Retweet, true) + QStringLiteral("</td></tr></table>");
    // The fixed button and time lines match the fixed counts and time every Status carries.
    html += QStringLiteral("<p align=\"right\"><a href=\"1_0\">评论(12)</a> | <a href=\"2_0\">"
                           "转发(3)</a> | <a href=\"4_0\">收藏(1)</a></p>"
                           "<p>10月20日 12:34:56来自 新浪微博</p>");
    return html;
}

QString TimelineHtml(const TNodeDict& reply, int count) {
    // One table row per status. main builds this once, outside any timing, so only setHtml and
    // layout are measured.
    QString html = QStringLiteral("<html><body><table width=\"100%\">");
    const TNode* result = reply.GetByKey("result");
    for (int i = 1; i <= count; ++i)
        html += QStringLiteral("<tr><td>") +
                StatusHtml(*MakeStatusContext(*result->GetItem(i)), false) +
                QStringLiteral("</td></tr>");
    return html + QStringLiteral("</table></body></html>");
}

template <class F>
double Ms(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// Takes a copy, so the caller's samples keep their order. The vector must not be empty; for even
// sizes the upper middle value is returned.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    // Must be set before QApplication is built, because the platform is chosen then; no display is
    // needed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir dir;
    // The cache lives in the temporary directory, which is removed when dir is destroyed at the
    // end of main.
    CachePath = dir.path().toStdString();
    Cache().SetUserID("bench");
    Cache().SetAccountType(atSina);
    Cache().SetAccountName("bench");
    // Must follow the cache setup above, since it saves through Cache() into its pictures
    // directory.
    CachePictures();

    // Parsed once, outside every timing. Both modes read from this one reply.
    const std::unique_ptr<TNodeDict> reply = Timeline(640);
    TSNSViewer viewer;
    viewer.resize(480, 800);

    // The rss mode fills once and reads resident memory. "rss 1000" is clamped to 640, and "rss 0"
    // or a non-number, which atoi turns into 0, is clamped to 1.
    if (argc == 3 && std::strcmp(argv[1], "rss") == 0) {
        const int count = std::clamp(std::atoi(argv[2]), 1, 640);
        Fill(viewer, *reply, count);
        std::printf("rss_kb=%ld\n", quillet::test::ResidentKb());
        return 0;
    }

    QTextBrowser browser;
    browser.resize(480, 800);
    // Only the first 64 statuses, so sethtml64 compares with fill64.
    const QString html = TimelineHtml(*reply, 64);
    std::vector<double> fill64, fill640, setHtml;
    Fill(viewer, *reply, 64); // warms the caches of fonts and pictures
    // Each measure starts from an empty view: emptying the last one is not timed.
    for (int round = 0; round < kRounds; ++round) {
        // Each round runs fill64, setHtml and fill640 in turn, so a drift in machine speed reaches
        // all three medians alike. Emptying happens before Ms starts.
        viewer.ClearContexts();
        fill64.push_back(Ms([&] { Fill(viewer, *reply, 64); }));
        browser.clear();
        setHtml.push_back(Ms([&] {
            browser.setHtml(html);
            LayOut(browser.document());
        }));
        // The 640 fill starts empty too; otherwise it would add to the 64 rows left by the earlier
        // fill.
        viewer.ClearContexts();
        fill640.push_back(Ms([&] { Fill(viewer, *reply, 640); }));
    }
    std::printf("fill64_ms=%.2f fill640_ms=%.2f sethtml64_ms=%.2f\n", Median(fill64),
                Median(fill640), Median(setHtml));
    return 0;
}
