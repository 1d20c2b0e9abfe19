#include "core/Global.h"
#include "core/UiLanguage.h"
#include "platform/Graphic.h"
#include "platform/Text.h"

#include <QBuffer>
#include <QTemporaryDir>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <time.h>

using namespace quillet;

namespace {

TEST(UtilitiesTest, FormatServiceTimeShowsBeijingTime) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"2010-10-20 12:34:56+0000", "10月20日 20:34:56"},
        {"2010-10-20 12:34:56+0100", "10月20日 19:34:56"}, // the zone is hours and minutes
        {"2010-10-20 12:34:56+0530", "10月20日 15:04:56"},
        {"2010-10-20 12:34:56-0700", "10月21日 03:34:56"},
        {"2010-10-20 12:34:56+0800", "10月20日 12:34:56"},
        {"2010-10-20T12:34:56+0800", "10月20日 12:34:56"}, // any separator
        {"2010-12-31 20:00:00+0000", "01月01日 04:00:00"}, // the year is not shown
        {"2012-02-28 23:00:00+0000", "02月29日 07:00:00"},
        {"2010-03-01 02:00:00+1200", "02月28日 22:00:00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatServiceTime(c.in), c.out) << c.in;
}

// In the computer's zone (here a POSIX zone three hours east of UTC, named "QLT"), the zone's
// name follows the time; the Beijing choice stays as it was.
TEST(UtilitiesTest, FormatServiceTimeInTheLocalZoneNamesIt) {
    const QByteArray oldZone = qgetenv("TZ");
    qputenv("TZ", "QLT-3");
    ::tzset();
    SetShownTimeZone(TShownTimeZone::Local);
    EXPECT_EQ(FormatServiceTime("2010-10-20 12:34:56+0100"), "10月20日 14:34:56 QLT");
    EXPECT_EQ(FormatServiceTime("2010-12-31 22:30:00+0000"), "01月01日 01:30:00 QLT");
    EXPECT_THROW(FormatServiceTime("2010-10-20 12:34:56"), EConvertError);
    SetShownTimeZone(TShownTimeZone::Beijing);
    EXPECT_EQ(FormatServiceTime("2010-10-20 12:34:56+0100"), "10月20日 19:34:56");
    if (oldZone.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", oldZone);
    ::tzset();
}

TEST(UtilitiesTest, LanguageAndZoneFollowTheSettings) {
    const struct {
        const char* setting;
        const char* system;
        TUiLanguage language;
    } languages[] = {
        {"zh", "en_US", TUiLanguage::Chinese},   {"en", "zh_CN", TUiLanguage::English},
        {"auto", "zh_TW", TUiLanguage::Chinese}, {"auto", "de_DE", TUiLanguage::English},
        {"auto", "C", TUiLanguage::English},     {"", "en_US", TUiLanguage::Chinese},
        {"EN", "en_US", TUiLanguage::Chinese},   {"fr", "fr_FR", TUiLanguage::Chinese},
    };
    for (const auto& c : languages)
        EXPECT_EQ(DecideLanguage(c.setting, c.system), c.language) << c.setting << " " << c.system;
    EXPECT_EQ(DecideTimeZone("", TUiLanguage::Chinese), TShownTimeZone::Beijing);
    EXPECT_EQ(DecideTimeZone("", TUiLanguage::English), TShownTimeZone::Local);
    EXPECT_EQ(DecideTimeZone("beijing", TUiLanguage::English), TShownTimeZone::Beijing);
    EXPECT_EQ(DecideTimeZone("local", TUiLanguage::Chinese), TShownTimeZone::Local);
    EXPECT_EQ(DecideTimeZone("utc", TUiLanguage::Chinese), TShownTimeZone::Beijing);
}

TEST(UtilitiesTest, FormatServiceTimeRefusesWhatDoesNotRead) {
    for (const char* bad :
         {"", "2010-10-20 12:34:56", "2010-10-20 12:34:56+00000", "2010-10-20 12:34:56 0000",
          "2010-10-20 12:34:56+00x0", "2010-13-20 12:34:56+0000", "2010-02-30 12:34:56+0000",
          "2010-10-20 24:00:00+0000", "2010-10-20 12:60:00+0000", "2010/10/20 12:34:56+0000",
          "2010-10-20 12:34:56+0060", "Wed Oct 20 12:34:56 2010 "})
        EXPECT_THROW(FormatServiceTime(bad), EConvertError) << bad;
}

TEST(UtilitiesTest, FileNameFromURL) {
    const struct {
        const char* url;
        const char* name;
    } cases[] = {
        {"http://a.cn/p.jpg?s=1", "http%3A%2F%2Fa.cn%2Fp.jpg%3Fs=1"},
        {"a%20b", "a%2520b"},
        {"\"*<>\\|", "%22%2A%3C%3E%5C%7C"},
        {"sp ace\t\xE4\xB8\xAD", "sp ace\t\xE4\xB8\xAD"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FileNameFromURL(c.url), c.name) << c.url;
}

TEST(UtilitiesTest, TextHelpers) {
    EXPECT_EQ(JoinKey("sina", "123"), "sina_123");
    EXPECT_EQ(JoinKey("", ""), "_");

    const std::pair<const char*, const char*> extensions[] = {
        {"C:\\Plugins\\my.plugin.bpl", "C:\\Plugins\\my.plugin"},
        {"../plugins/sample.so", "../plugins/sample"},
        {"../my.plugins/sample", "../my.plugins/sample"},
        {"dir.d\\name", "dir.d\\name"},
        {"a.b:c", "a.b:c"},
        {"noext", "noext"},
        {".hidden", ""},
    };
    for (const auto& [in, out] : extensions)
        EXPECT_EQ(StripExtension(in), out) << in;

    EXPECT_EQ(StripQuery("https://h/cb?oauth_token=1?x"), "https://h/cb");
    EXPECT_EQ(StripQuery("https://h/cb"), "https://h/cb");
    EXPECT_EQ(StripQuery("?a=1"), "");
}

TEST(UtilitiesTest, ExtractPIN) {
    const std::pair<const char*, const char*> cases[] = {
        {"<div>PIN: <code>1234567</code></div>", "1234567"},
        {"<code>12345678</code>", ""},
        {"<code>123456</code>", ""},
        {"<CODE>1234567</CODE>", ""},
        {"<code>abc</code> <code>7654321</code> <code>1111111</code>", "7654321"},
        {"", ""},
    };
    for (const auto& [page, pin] : cases)
        EXPECT_EQ(ExtractPIN(page), pin) << page;
}

TEST(UtilitiesTest, WideToUtf8) {
    const std::pair<std::u16string, std::string> cases[] = {
        {u"a\r\nb", "a\nb"},
        {u"a\rb\n\rc\r\r\n", "a\nb\n\nc\n\n"},
        {u"中文", "\xE4\xB8\xAD\xE6\x96\x87"},
        {u"\u00E9\u07FF\u0800", "\xC3\xA9\xDF\xBF\xE0\xA0\x80"},
        {u"x\U0001F600y", "x\xF0\x9F\x98\x80y"}, // a surrogate pair is one 4-byte character
        {std::u16string(1, char16_t(0xD83D)) + u"a", "\xEF\xBF\xBD"
                                                     "a"},
        {std::u16string(1, char16_t(0xDE00)), "\xEF\xBF\xBD"},
    };
    for (const auto& [wide, utf8] : cases)
        EXPECT_EQ(WideToUtf8(wide), utf8);
}

TEST(UtilitiesTest, Utf8ToWide) {
    const std::pair<std::string, std::u16string> cases[] = {
        {"a\nb\r\n", u"a\nb\r\n"},
        {"\xE4\xB8\xAD\xE6\x96\x87", u"中文"},
        {"\xF0\x9F\x98\x80!", u"\U0001F600!"},
        {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
        // malformed bytes give nothing; the byte after a broken sequence still counts
        {"a\xE4\xB8"
         "b",
         u"ab"},
        {"\x80\xBF"
         "c",
         u"c"},
        {"\xC0\xAF\xE0\x80\xAF"
         "d",
         u"d"}, // overlong forms
        {"\xED\xA0\x80"
         "e",
         u"e"}, // an encoded surrogate
        {"\xF4\x90\x80\x80\xF8\xFF"
         "f",
         u"f"},                  // beyond U+10FFFF
        {"g\xF0\x9F\x98", u"g"}, // cut short at the end
    };
    for (const auto& [utf8, wide] : cases)
        EXPECT_EQ(Utf8ToWide(utf8), wide) << utf8;

    const std::string mixed = "Zürich 中文 \U0001F600\U00010348";
    EXPECT_EQ(WideToUtf8(Utf8ToWide(mixed)), mixed);
}

// Long texts take the wide steps over ASCII and a buffer off the stack: runs of every length
// between other sequences, checked against the byte-at-a-time rules of WithLineFeeds (no "\r").
TEST(UtilitiesTest, Utf8ToWideOfLongMixedTexts) {
    std::mt19937 random(20261214);
    const std::string pieces[] = {"\xE4\xB8\xAD", "\xC3\xBC", "\xF0\x9F\x98\x80", "\xE0\xA4\x85",
                                  "\x80",         "\xE4\xB8", "\xF0\x9F",         "\xED\xA0\x80",
                                  "\xFF",         "\xC0\xAF"};
    for (int round = 0; round < 400; ++round) {
        std::string text;
        const std::size_t length = random() % 1400;
        while (text.size() < length) {
            text.append(random() % 40, static_cast<char>('a' + random() % 26));
            text += pieces[random() % std::size(pieces)];
        }
        if (random() % 2 == 0)
            text.append(random() % 20, 'z'); // ends on a short ASCII tail
        const std::u16string wide = Utf8ToWide(text);
        ASSERT_EQ(WideToUtf8(wide), WithLineFeeds(text)) << round;
    }
    // Chinese takes a third of its bytes in units: the string keeps no more than that.
    std::string chinese;
    for (int i = 0; i < 400; ++i)
        chinese += "\xE4\xB8\xAD";
    const std::u16string wide = Utf8ToWide(chinese);
    EXPECT_EQ(wide, std::u16string(400, u'中'));
    EXPECT_EQ(wide.capacity(), wide.size());
}

TEST(UtilitiesTest, WithLineFeedsIsTheUtf16RoundTrip) {
    const std::pair<std::string, std::string> cases[] = {
        {"a\r\nb\rc\n\r\r\n", "a\nb\nc\n\n\n"},
        {"Z\xC3\xBCrich \xE4\xB8\xAD \xF0\x9F\x98\x80",
         "Z\xC3\xBCrich \xE4\xB8\xAD \xF0\x9F\x98\x80"},
        {std::string("nul\0kept", 9), std::string("nul\0kept", 9)},
        {"a\xE4\xB8"
         "b\xC0\xAF\xED\xA0\x80\xF4\x90\x80\x80\xF8\x80\r",
         "ab\n"},
        {"g\xF0\x9F\x98", "g"},
        {"\r\x80\n\xC2\r\xF0\x9F\n", "\n\n"}, // the line end whole once the bad bytes go
    };
    for (const auto& [text, sent] : cases)
        EXPECT_EQ(WithLineFeeds(text), sent) << text;
    // Any bytes at all: the same as the round trip it replaces (a fixed seed, a bounded count).
    std::mt19937 random(20261213);
    const char pieces[] = {'\r',   '\n',   'a',    '\x80', '\xBF', '\xC2',
                           '\xE4', '\xED', '\xF0', '\xF4', '\xFF'};
    for (int round = 0; round < 3000; ++round) {
        std::string text(random() % 12, ' ');
        for (char& byte : text)
            byte =
                random() % 3 == 0 ? static_cast<char>(random()) : pieces[random() % sizeof pieces];
        ASSERT_EQ(WithLineFeeds(text), WideToUtf8(Utf8ToWide(text))) << round;
    }
}

std::string EncodePicture(const char* format) {
    QImage image(4, 3, QImage::Format_RGB32);
    image.fill(Qt::blue);
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return data.toStdString();
}

TEST(UtilitiesTest, PictureFromStream) {
    EXPECT_EQ(PictureFromStream(""), nullptr);
    EXPECT_EQ(PictureFromStream("<html><body>404</body></html>"), nullptr);
    EXPECT_THROW(PictureFromStream("\xFF"), EFileError);
    EXPECT_THROW(PictureFromStream("GIF89a but corrupt"), EInvalidGraphic);

    const std::string jpeg = EncodePicture("JPEG");
    ASSERT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
    const auto picture = PictureFromStream(jpeg);
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->Format(), TGraphicFormat::gfJPEG);
    EXPECT_EQ(picture->Width(), 4);
    EXPECT_EQ(picture->Bytes(), jpeg);

    const auto bitmap = ToBitmap(*picture);
    EXPECT_EQ(bitmap->Format(), TGraphicFormat::gfBMP);
    EXPECT_EQ(bitmap->Image().size(), picture->Image().size());
    EXPECT_EQ(bitmap->Image().pixel(1, 1), picture->Image().pixel(1, 1));
    const auto reread = PictureFromStream(bitmap->Bytes());
    ASSERT_NE(reread, nullptr) << "a bitmap's bytes are a BMP file";
    EXPECT_EQ(reread->Format(), TGraphicFormat::gfBMP);
}

TEST(UtilitiesTest, LoadPictureFile) {
    QTemporaryDir dir;
    const std::string png = dir.filePath("p.png").toStdString();
    std::ofstream(png, std::ios::binary) << EncodePicture("PNG");
    const auto picture = LoadPictureFile(png);
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->Format(), TGraphicFormat::gfPNG);
    EXPECT_EQ(picture->Height(), 3);

    const std::string empty = dir.filePath("empty.jpg").toStdString();
    std::ofstream(empty, std::ios::binary).flush();
    EXPECT_EQ(LoadPictureFile(empty), nullptr);
    EXPECT_THROW(LoadPictureFile(dir.filePath("missing.jpg").toStdString()), EFileError);
}

TEST(UtilitiesTest, AccountTables) {
    EXPECT_EQ(AccountTypeNames[atSina], "sina");
    EXPECT_EQ(AccountTypeNames[atTwitter], "twitter");
    EXPECT_EQ(AccountTypeNames[atFacebook], "facebook");
    EXPECT_EQ(AccountTextLimits[atFacebook], 4096);
    EXPECT_NE(ConnectErrorFormat.find("\r\n%s\r\n"), std::string_view::npos);
}

TEST(UtilitiesTest, RedactSecretsHidesTokensSecretsAndTheRelayUser) {
    IntfSmartURL = "https://relay/intf/smart";
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"https://relay/user/query?type=xml&ID=0a1b", "https://relay/user/query?type=xml&ID=…"},
        {"https://relay/intf/smart?sns=sina&access_token=a%2Bb&access_secret=s&ID=12345",
         "https://relay/intf/smart?sns=sina&access_token=…&access_secret=…&ID=12345"},
        {"http://h/p?ACCESS_TOKEN=t&id=u#ID=x", "http://h/p?ACCESS_TOKEN=…&id=…#ID=x"},
        {"http://h/p?my_access_token=t&access_token=&ID",
         "http://h/p?my_access_token=t&access_token=&ID"},
        {"failed:\r\nhttp://a/?ID=1\r\nand http://b/?access_secret=2 too",
         "failed:\r\nhttp://a/?ID=…\r\nand http://b/?access_secret=… too"},
        {"no address here", "no address here"},
        {"http://h/p?a=1&&b=2&", "http://h/p?a=1&&b=2&"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RedactSecrets(c.in), c.out) << c.in;
    IntfSmartURL.clear();
    EXPECT_EQ(RedactSecrets("https://relay/intf/smart?ID=1"), "https://relay/intf/smart?ID=…");
}

TEST(UtilitiesTest, AsciiCaseFoldingAndUtf8Appending) {
    EXPECT_TRUE(SameTextAscii("ID", "id"));
    EXPECT_TRUE(SameTextAscii("Access_Token", "access_TOKEN"));
    EXPECT_FALSE(SameTextAscii("id", "idx"));
    EXPECT_FALSE(SameTextAscii("\xC3\x84", "\xC3\xA4")); // only ASCII letters fold
    EXPECT_FALSE(SameTextAscii("[", "{"));
    std::string text;
    for (char32_t code : {U'a', U'\u00E9', U'\u4E2D', U'\U0001F600'})
        AppendUtf8(text, code);
    EXPECT_EQ(text, "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
}

} // namespace
