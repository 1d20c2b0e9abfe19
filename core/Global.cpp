/*
 * Keeps the process-wide configuration and the helpers the clients share for messages, times,
 * pictures and text. LoadConfig has to come first: it opens IniFile and fills the address and
 * folder strings, each derived relay address defaulting to HostURL plus its path. LoadUser and
 * SaveUser work only on that open file, and SaveConfig writes the values back and releases it,
 * after which both throw. RedactSecrets splits text at blanks and rewrites the secret query values
 * of each word. The UTF-16 decoder and WithLineFeeds share ReadUtf8Sequence, so both drop the same
 * malformed bytes.
 */
#include "core/Global.h"

#include "core/PictureCache.h"
#include "core/UiLanguage.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

// Must be set before pcre2.h is included: it selects the 8-bit library, so the pcre2 calls below
// take char-sized code units.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "platform/Graphic.h"
#include "platform/IniFile.h"
#include "platform/Text.h"

#include <QCoreApplication>
#include <QDateTime>
#include <pcre2.h>

namespace quillet {

std::string HostURL;
std::string UserQueryURL;
std::string UserLoginURL;
std::string UserOperateURL;
std::string AccountQueryURL;
std::string AccountModifyURL;
std::string IntfSinaURL;
std::string IntfTwitterURL;
std::string IntfFacebookURL;
std::string IntfBlueskyURL;
std::string IntfCallURL;
std::string IntfSepURL;
std::string IntfSmartURL;
std::string TwitterAuthorizeURL;

std::string EmotionSinaPath;
std::string ImagePath;
std::string CachePath;

std::unique_ptr<TIniFile> IniFile;

namespace {

// One derived [URL] key: the variable it fills and the path appended to HostURL when the key is
// absent. The one table drives LoadConfig, SaveConfig and ConfigValues, so an entry added here is
// read, written back and listed alike.
struct TDerivedURL {
    std::string_view Key;
    std::string* Variable;
    std::string_view Path;
};

// The [URL] keys after Host_URL, in the order they are read and written.
const std::array<TDerivedURL, 12> DerivedURLs = {{
    {"User_Query_URL", &UserQueryURL, "/user/query"},
    {"User_Login_URL", &UserLoginURL, "/user/login"},
    {"User_Operate_URL", &UserOperateURL, "/user/operate"},
    {"Account_Query_URL", &AccountQueryURL, "/account/query"},
    {"Account_Modify_URL", &AccountModifyURL, "/user/modifyaccount"},
    {"Intf_Sina_URL", &IntfSinaURL, "/intf/sina"},
    {"Intf_Twitter_URL", &IntfTwitterURL, "/intf/twitter"},
    {"Intf_Facebook_URL", &IntfFacebookURL, "/intf/facebook"},
    {"Intf_Bluesky_URL", &IntfBlueskyURL, "/intf/bluesky"},
    {"Intf_Call_URL", &IntfCallURL, "/intf/call"},
    {"Intf_Sep_URL", &IntfSepURL, "/intf/sep"},
    {"Intf_Smart_URL", &IntfSmartURL, "/intf/smart"},
}};

constexpr std::string_view DefaultTwitterAuthorizeURL = "https://api.twitter.com/oauth/authorize";
constexpr std::string_view DefaultEmotionSinaPath = "../Res/Images/Emotions/Sina";
constexpr std::string_view DefaultImagePath = "../Res/Images";
constexpr std::string_view DefaultCachePath = "../Cache";

// Guards the [Data] accessors: before LoadConfig and after SaveConfig IniFile is null, and they
// throw instead of dereferencing it.
TIniFile& OpenIniFile() {
    if (!IniFile)
        throw Exception("The configuration is not loaded");
    return *IniFile;
}

// A configuration file written on Windows names folders with backslashes.
std::string ReadFolder(std::string_view key, std::string_view defaultValue) {
    // Only LoadConfig calls this, after IniFile is made. "..\Cache" read from the file becomes
    // "../Cache", and that converted form is what SaveConfig writes back.
    std::string folder = IniFile->ReadString("Path", key, defaultValue);
    std::replace(folder.begin(), folder.end(), '\\', '/');
    return folder;
}

} // namespace

void LoadConfig() {
    IniFile = std::make_unique<TIniFile>(std::string(IniFileName));
    HostURL = IniFile->ReadString("URL", "Host_URL", DefaultHostURL);
    for (const TDerivedURL& url : DerivedURLs)
        *url.Variable = IniFile->ReadString("URL", url.Key, HostURL + std::string(url.Path));
    TwitterAuthorizeURL =
        IniFile->ReadString("URL", "Twitter_Authorize_URL", DefaultTwitterAuthorizeURL);
    EmotionSinaPath = ReadFolder("Emotion_Sina_Path", DefaultEmotionSinaPath);
    ImagePath = ReadFolder("Image_Path", DefaultImagePath);
    CachePath = ReadFolder("Cache_Path", DefaultCachePath);
}

void SaveConfig() {
    // Released even when a write is refused: the program is ending either way.
    const std::unique_ptr<TIniFile> file = std::move(IniFile);
    if (!file)
        throw Exception("The configuration is not loaded");
    // TwitterAuthorizeURL is not written, so the file keeps whatever it had. The derived addresses
    // are written in full, so a later edit of Host_URL alone no longer changes them.
    file->WriteString("URL", "Host_URL", HostURL);
    for (const TDerivedURL& url : DerivedURLs)
        file->WriteString("URL", url.Key, *url.Variable);
    file->WriteString("Path", "Emotion_Sina_Path", EmotionSinaPath);
    file->WriteString("Path", "Cache_Path", CachePath);
    file->WriteString("Path", "Image_Path", ImagePath);
}

std::string LoadUser() {
    return OpenIniFile().ReadString("Data", "User", "");
}

void SaveUser(std::string_view id) {
    OpenIniFile().WriteString("Data", "User", id);
}

const std::string& IntfURLOf(TAccount_Type type) {
    // Indexed by the enum's value in AccountTypes order; at() throws std::out_of_range for a value
    // outside 0 to 3 rather than reading past the array.
    const std::array<const std::string*, AccountTypes.size()> urls = {
        &IntfSinaURL, &IntfTwitterURL, &IntfFacebookURL, &IntfBlueskyURL};
    return *urls.at(type);
}

std::vector<std::pair<std::string_view, std::string>> ConfigValues() {
    // Host_URL, the twelve derived keys, Twitter_Authorize_URL, then the folders with Image_Path
    // before Cache_Path, which differs from SaveConfig's write order.
    std::vector<std::pair<std::string_view, std::string>> values;
    values.emplace_back("Host_URL", HostURL);
    for (const TDerivedURL& url : DerivedURLs)
        values.emplace_back(url.Key, *url.Variable);
    values.emplace_back("Twitter_Authorize_URL", TwitterAuthorizeURL);
    values.emplace_back("Emotion_Sina_Path", EmotionSinaPath);
    values.emplace_back("Image_Path", ImagePath);
    values.emplace_back("Cache_Path", CachePath);
    return values;
}

EConnectError::EConnectError(std::string_view url)
    : Exception(ConnectErrorMessage(RedactSecrets(url))), URL(RedactSecrets(url)) {}

std::string ConnectErrorMessage(std::string_view url) {
    std::string text(ConnectErrorFormat);
    return text.replace(text.find("%s"), 2, url);
}

namespace {

constexpr std::string_view RedactedValue = "…";

// access_token and access_secret are secret in any address; ID only when idIsSecret.
bool IsSecretParameter(std::string_view name, bool idIsSecret) {
    return SameTextAscii(name, "access_token") || SameTextAscii(name, "access_secret") ||
           (idIsSecret && SameTextAscii(name, "ID"));
}

// One address (a run of text without blanks) with its secret query values replaced.
std::string RedactAddress(std::string_view address) {
    // An address without "?" has no query and comes back unchanged, which covers every plain word
    // of a message.
    const size_t query = address.find('?');
    if (query == std::string_view::npos)
        return std::string(address);
    // The part before "?" is compared with IntfSmartURL; only there ID is not secret. An empty
    // IntfSmartURL matches no address, so ID then stays secret everywhere.
    const bool idIsSecret = IntfSmartURL.empty() || address.substr(0, query) != IntfSmartURL;
    const size_t fragment = std::min(address.find('#', query), address.size());
    std::string out(address.substr(0, query + 1));
    // The loop runs up to and including the fragment position so the last pair is handled:
    // "x?a=1&access_token=t#f" gives "x?a=1&access_token=…#f". A bare "?" yields one empty pair
    // and stays as it was.
    for (size_t at = query + 1; at <= fragment;) {
        const size_t end = std::min(address.find('&', at), fragment);
        const std::string_view pair = address.substr(at, end - at);
        const size_t equals = pair.find('=');
        // A pair without "=" or with an empty value is copied as it stands, so "ID=" is not
        // rewritten.
        const bool secret = equals != std::string_view::npos && equals + 1 < pair.size() &&
                            IsSecretParameter(pair.substr(0, equals), idIsSecret);
        out += secret ? std::string(pair.substr(0, equals + 1)) + std::string(RedactedValue)
                      : std::string(pair);
        if (end < fragment)
            out += '&';
        at = end + 1;
    }
    return out += address.substr(fragment);
}

bool IsBlankChar(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

} // namespace

// Cuts the text into alternating runs of blanks and of other characters; blank runs are copied,
// and each other run goes to RedactAddress as one address. "see a?ID=7 now" becomes "see a?ID=…
// now".
std::string RedactSecrets(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        size_t end = at;
        const bool blank = IsBlankChar(text[at]);
        while (end < text.size() && IsBlankChar(text[end]) == blank)
            ++end;
        const std::string_view run = text.substr(at, end - at);
        out += blank ? std::string(run) : RedactAddress(run);
        at = end;
    }
    return out;
}

// The base has nothing to copy, so any source is of the wrong class for it.
void TCustomContext::Assign(const TCustomContext&) {
    throw EInvalidCast();
}

std::string JoinKey(std::string_view a, std::string_view b) {
    std::string key(a);
    key += '_';
    key += b;
    return key;
}

std::string StripExtension(std::string_view fileName) {
    // A dot before the last "\", "/" or ":" belongs to a folder: "dir.v2/file" comes back whole,
    // "dir/pic.jpg" gives "dir/pic", and "a.tar.gz" loses only ".gz".
    const auto dot = fileName.rfind('.');
    const auto folder = fileName.find_last_of("\\/:");
    if (dot == std::string_view::npos || (folder != std::string_view::npos && dot < folder))
        return std::string(fileName);
    return std::string(fileName.substr(0, dot));
}

namespace {

[[noreturn]] void ThrowBadTime(std::string_view text) {
    throw EConvertError("'" + std::string(text) + "' is not a valid service time");
}

// The decimal number in text[pos, pos + count); every character must be a digit.
int Digits(std::string_view text, std::size_t pos, std::size_t count) {
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            ThrowBadTime(text);
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

void ExpectChar(std::string_view text, std::size_t pos, char expected) {
    if (text[pos] != expected)
        ThrowBadTime(text);
}

// The computer's own zone, named: the time zone's abbreviation (CET, EST) after the time.
std::string LocalTimeText(std::int64_t secondsSinceEpoch) {
    // Converts through Qt to the computer's zone and fills the translated month, day and time
    // pattern with a fourth argument, the zone's abbreviation.
    const QDateTime local = QDateTime::fromSecsSinceEpoch(secondsSinceEpoch).toLocalTime();
    return QCoreApplication::translate("quillet", "%1月%2日 %3 %4")
        .arg(local.toString(QStringLiteral("MM")), local.toString(QStringLiteral("dd")),
             local.toString(QStringLiteral("HH:mm:ss")), local.timeZoneAbbreviation())
        .toStdString();
}

} // namespace

std::string FormatServiceTime(std::string_view serviceTime) {
    using namespace std::chrono;
    // "YYYY-MM-DD HH:MM:SS+HHMM": any separator between date and time, zone right after seconds.
    const std::string_view s = serviceTime;
    // Fixed positions: "-" at 4 and 7, ":" at 13 and 16, the zone sign at 19; position 10 is not
    // checked, and Digits checks each digit group.
    if (s.size() != 24)
        ThrowBadTime(s);
    for (std::size_t pos : {4, 7})
        ExpectChar(s, pos, '-');
    for (std::size_t pos : {13, 16})
        ExpectChar(s, pos, ':');
    if (s[19] != '+' && s[19] != '-')
        ThrowBadTime(s);
    const year_month_day date{year(Digits(s, 0, 4)), month(unsigned(Digits(s, 5, 2))),
                              day(unsigned(Digits(s, 8, 2)))};
    const int hour = Digits(s, 11, 2), minute = Digits(s, 14, 2), second = Digits(s, 17, 2);
    const int zoneHours = Digits(s, 20, 2), zoneMinutes = Digits(s, 22, 2);
    // date.ok() rejects days that do not exist, such as February 30.
    if (!date.ok() || hour > 23 || minute > 59 || second > 59 || zoneMinutes > 59)
        ThrowBadTime(s);
    const minutes zone{(s[19] == '-' ? -1 : 1) * (zoneHours * 60 + zoneMinutes)};
    // Subtracting the zone gives UTC: "2010-10-20 12:34:56+0100" is 11:34:56 UTC, eight hours
    // later 19:34:56 on October 20 in Beijing.
    const sys_seconds utc = sys_days(date) + hours(hour) + minutes(minute) + seconds(second) - zone;
    if (ShownTimeZone() == TShownTimeZone::Local)
        return LocalTimeText(utc.time_since_epoch().count());
    // Beijing time (+0800), whatever the computer's own zone.
    const sys_seconds beijing = utc + hours(8);
    // Flooring to whole days lets the date roll with the hours: 20:00 UTC on October 20 is
    // 04:00:00 on October 21, the remainder being the time of day.
    const sys_days beijingDay = floor<days>(beijing);
    const year_month_day shownDate{beijingDay};
    const hh_mm_ss shownTime{beijing - beijingDay};
    char month[8], day[8], time[16];
    std::snprintf(month, sizeof month, "%02u", unsigned(shownDate.month()));
    std::snprintf(day, sizeof day, "%02u", unsigned(shownDate.day()));
    std::snprintf(time, sizeof time, "%02d:%02d:%02d", int(shownTime.hours().count()),
                  int(shownTime.minutes().count()), int(shownTime.seconds().count()));
    return QCoreApplication::translate("quillet", "%1月%2日 %3")
        .arg(month, day, time)
        .toStdString();
}

std::unique_ptr<TGraphic> ToBitmap(const TGraphic& picture) {
    return std::make_unique<TGraphic>(picture.Image());
}

std::string FileNameFromURL(std::string_view url) {
    // Each listed character, "%" among them, becomes "%" and two uppercase hex digits: "a:b/c"
    // becomes "a%3Ab%2Fc".
    static constexpr std::string_view Replaced = "\"%*/:<>?\\|";
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string name;
    name.reserve(url.size());
    for (const char c : url) {
        if (Replaced.find(c) == std::string_view::npos) {
            name += c;
            continue;
        }
        const auto code = static_cast<unsigned char>(c);
        name += '%';
        name += Hex[code >> 4];
        name += Hex[code & 0x0F];
    }
    return name;
}

std::unique_ptr<TGraphic> LoadPictureFile(const std::string& fileName) {
    return PictureCache().Load(fileName);
}

std::unique_ptr<TGraphic> PictureFromStream(std::string_view bytes) {
    // Empty data is no picture; a single byte is too short for the two-byte format check and is a
    // read error; an unrecognised format again gives null.
    if (bytes.empty())
        return nullptr;
    if (bytes.size() < 2)
        throw EFileError("Stream read error");
    const auto format = TGraphic::DetectFormat(bytes);
    if (!format)
        return nullptr;
    return std::make_unique<TGraphic>(*format, std::string(bytes));
}

std::string StripQuery(std::string_view url) {
    return std::string(url.substr(0, url.find('?')));
}

namespace {

struct TCodeFree {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct TMatchDataFree {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

const pcre2_code* PinPattern() {
    // Compiled once, on the first call, and freed at exit; if compiling fails the pointer stays
    // null and ExtractPIN returns "" every time.
    static const std::unique_ptr<pcre2_code, TCodeFree> pattern = [] {
        static constexpr char Source[] = "<code>([0-9]{7})</code>";
        int error = 0;
        PCRE2_SIZE offset = 0;
        return std::unique_ptr<pcre2_code, TCodeFree>(
            pcre2_compile(reinterpret_cast<PCRE2_SPTR>(Source), PCRE2_ZERO_TERMINATED, 0, &error,
                          &offset, nullptr));
    }();
    return pattern.get();
}

} // namespace

std::string ExtractPIN(std::string_view text) {
    const pcre2_code* pattern = PinPattern();
    if (!pattern)
        return "";
    const std::unique_ptr<pcre2_match_data, TMatchDataFree> match(
        pcre2_match_data_create_from_pattern(pattern, nullptr));
    if (!match)
        return "";
    const int rc = pcre2_match(pattern, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                               0, match.get(), nullptr);
    // pcre2_match gives a negative code for no match or an error, and one more than the captured
    // pairs on success; below 2, group 1 holds nothing.
    if (rc < 2)
        return "";
    const PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(match.get());
    // Entries 2 and 3 of the offset vector are the start and end of group 1, the seven digits.
    return std::string(text.substr(offsets[2], offsets[3] - offsets[2]));
}

namespace {

bool IsHighSurrogate(char16_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool IsLowSurrogate(char16_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

} // namespace

std::string WideToUtf8(std::u16string_view wide) {
    std::string out;
    out.reserve(wide.size());
    for (std::size_t i = 0; i < wide.size(); ++i) {
        const char16_t c = wide[i];
        if (c == u'\r') {
            out += '\n';
            if (i + 1 < wide.size() && wide[i + 1] == u'\n')
                ++i;
        } else if (IsHighSurrogate(c) && i + 1 < wide.size() && IsLowSurrogate(wide[i + 1])) {
            // A high then a low unit combine into one code point: D83D DE00 gives 0x10000 + (0x3D
            // << 10) + 0x200 = 0x1F600.
            AppendUtf8(out, 0x10000 + ((char32_t(c) - 0xD800) << 10) + (wide[i + 1] - 0xDC00));
            ++i;
        } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
            AppendUtf8(out, 0xFFFD); // half of a pair cannot be written as UTF-8
        } else {
            AppendUtf8(out, c);
        }
    }
    return out;
}

namespace {

// Eight ASCII bytes to eight UTF-16 units.
void WidenAscii(std::uint64_t word, char16_t* out) {
    if constexpr (std::endian::native == std::endian::little) {
        // On little-endian machines the first byte is the lowest of the word; spread moves four
        // bytes into four 16-bit slots, a 16-bit shift then an 8-bit one: "ABCD" (0x44434241)
        // becomes 0x0044004300420041, which in memory is u"ABCD".
        const auto spread = [](std::uint64_t four) {
            four = (four | (four << 16)) & 0x0000FFFF0000FFFFULL;
            return (four | (four << 8)) & 0x00FF00FF00FF00FFULL;
        };
        const std::uint64_t low = spread(word & 0xFFFFFFFFULL);
        const std::uint64_t high = spread(word >> 32);
        std::memcpy(out, &low, 8);
        std::memcpy(out + 4, &high, 8);
    } else {
        // On big-endian machines the first byte is the highest, so the bytes are taken from the
        // top down.
        for (int i = 0; i < 8; ++i)
            out[i] = static_cast<char16_t>((word >> (56 - 8 * i)) & 0xFF);
    }
}

// One sequence that starts with a byte of 0x80 or above: the bytes it takes, and whether they
// make a code point (none when the sequence breaks; the byte that broke it starts afresh).
struct TUtf8Sequence {
    int length;
    bool valid;
    char32_t code;
};

// Continuation bytes 0x80 to 0xBF, the leads 0xC0 and 0xC1 (only overlong forms) and 0xF5 and
// above never start a sequence, so each counts as one bad byte.
TUtf8Sequence ReadUtf8Sequence(const unsigned char* p, const unsigned char* end) {
    const unsigned char lead = *p;
    int length = 0;
    char32_t c = 0;
    char32_t least = 0; // smallest code point of this length: anything below is overlong
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, c = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, c = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, c = lead & 0x07, least = 0x10000;
    } else {
        return {1, false, 0};
    }
    int n = 1;
    // Stops at the end of the text, at the sequence's length, or at the first byte that is not a
    // continuation; that byte is not counted, so the caller reads it next on its own.
    for (; n < length && p + n < end && (p[n] & 0xC0) == 0x80; ++n)
        c = (c << 6) | (p[n] & 0x3F);
    // Rejects a truncated sequence, an overlong form (E0 80 80 decodes to 0, below 0x800),
    // anything above 0x10FFFF and a surrogate such as ED A0 80 (0xD800); the n bytes read are
    // still skipped.
    const bool valid = n == length && c >= least && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
    return {n, valid, c};
}

// Decodes Text into Out, which has room for one unit per byte (never fewer are needed: no
// sequence gives more units than it has bytes); returns the units written. Malformed bytes are
// skipped and the byte that broke a sequence starts afresh.
std::size_t DecodeUtf8(std::string_view text, char16_t* const out) {
    char16_t* at = out;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    while (p < end) {
        if (*p < 0x80) {
#ifdef __SSE2__
            // Sixteen bytes widened a step; a step that meets a longer sequence keeps only the
            // ASCII before it. The units written past it stay inside Out: they are overwritten.
            if (end - p >= 16) {
                const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
                const __m128i zero = _mm_setzero_si128();
                _mm_storeu_si128(reinterpret_cast<__m128i*>(at), _mm_unpacklo_epi8(bytes, zero));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(at + 8),
                                 _mm_unpackhi_epi8(bytes, zero));
                const auto others = static_cast<unsigned>(_mm_movemask_epi8(bytes));
                // The high bit of each byte marks a non-ASCII one and the lowest set bit is the
                // first of them; since *p is ASCII at least one byte is kept, so every step
                // advances.
                const int ascii = others != 0 ? std::countr_zero(others) : 16;
                at += ascii;
                p += ascii;
                continue;
            }
#endif
            std::uint64_t word;
            // Eight bytes at once when none has its high bit set; memcpy reads them with no
            // alignment requirement. Otherwise the byte loop copies ASCII up to the first other
            // byte.
            if (end - p >= 8 && (std::memcpy(&word, p, 8), (word & 0x8080808080808080ULL) == 0)) {
                WidenAscii(word, at);
                at += 8;
                p += 8;
                continue;
            }
            // Byte by byte up to the next longer sequence or the end.
            do {
                *at++ = *p++;
            } while (p < end && *p < 0x80);
            continue;
        }
        // Runs of the common three-byte sequences (Chinese) directly; everything else below.
        const auto commonThreeBytes = [end](const unsigned char* q) {
            // Leads 0xE1 to 0xEC with two continuation bytes always decode to U+1000 to U+CFFF:
            // 0xE0 (overlongs) and 0xED (surrogates) are left out, so these need no further checks
            // and give one unit each.
            return end - q >= 3 && q[0] >= 0xE1 && q[0] <= 0xEC && (q[1] & 0xC0) == 0x80 &&
                   (q[2] & 0xC0) == 0x80;
        };
        if (commonThreeBytes(p)) {
            do {
                *at++ = static_cast<char16_t>(((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) |
                                              (p[2] & 0x3F));
                p += 3;
            } while (commonThreeBytes(p));
            continue;
        }
        const TUtf8Sequence sequence = ReadUtf8Sequence(p, end);
        p += sequence.length;
        if (!sequence.valid)
            continue;
        const char32_t c = sequence.code;
        // Above U+FFFF a code point becomes a surrogate pair: 0x1F600 gives 0xD83D and 0xDE00.
        if (c < 0x10000) {
            *at++ = static_cast<char16_t>(c);
        } else {
            *at++ = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            *at++ = static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        }
    }
    return static_cast<std::size_t>(at - out);
}

} // namespace

std::size_t Utf8ToWide(std::string_view utf8, char16_t* out) {
    return DecodeUtf8(utf8, out);
}

// Decoded into a scratch buffer and copied once into a string of exactly its size: a string
// sized by bytes would be zero-filled first and keep up to three times the space, and decoding
// texts is a large part of reading a reply.
std::u16string Utf8ToWide(std::string_view text) {
    // Texts up to 512 bytes decode on the stack; longer ones get an uninitialised heap buffer of
    // one unit per byte, the room DecodeUtf8 needs.
    char16_t onStack[512];
    std::unique_ptr<char16_t[]> onHeap;
    char16_t* scratch = onStack;
    if (text.size() > std::size(onStack)) {
        onHeap = std::make_unique_for_overwrite<char16_t[]>(text.size());
        scratch = onHeap.get();
    }
    return std::u16string(scratch, DecodeUtf8(text, scratch));
}

std::string WithLineFeeds(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    // A "\n" after a "\r" is dropped, even with malformed bytes between them: they are gone.
    bool afterReturn = false;
    while (p < end) {
        const unsigned char lead = *p;
        if (lead < 0x80) {
            // "\r" becomes "\n" and a "\n" right after it is dropped, so "a\r\nb" gives "a\nb".
            if (!(lead == '\n' && afterReturn))
                out += lead == '\r' ? '\n' : static_cast<char>(lead);
            afterReturn = lead == '\r';
            ++p;
            continue;
        }
        // The rules of Utf8ToWide: a sequence that breaks is left out, and the byte that broke
        // it starts afresh.
        const TUtf8Sequence sequence = ReadUtf8Sequence(p, end);
        // A valid sequence is copied as its own bytes and ends a pending "\r"; an invalid one
        // leaves afterReturn as it was.
        if (sequence.valid) {
            out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sequence.length));
            afterReturn = false;
        }
        p += sequence.length;
    }
    return out;
}

} // namespace quillet
