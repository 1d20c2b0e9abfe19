// Statuses with pictures: the multipart form of update_status, its refusals, and what the relay
// keeps and serves of a picture.

#include "relay/PictureUpload.h"

#include "relay/http/Multipart.h"
#include "tests/support/PictureBytes.h"
#include "tests/support/RelayTestUtil.h"
#include "tests/support/TestStore.h"

#include <pugixml.hpp>

using namespace quillet::test;
using quillet::relay::CleanPicture;
using quillet::relay::CleanUpload;
using quillet::relay::FormPart;
using quillet::relay::MultipartError;
using quillet::relay::ParseMultipart;

namespace {

const std::string kBoundary = "qu1ll3t-b0undary";

struct Part {
    std::string name, fileName, type, data;
};

std::string Body(const std::vector<Part>& parts, bool close = true) {
    std::string body;
    for (const Part& p : parts) {
        body += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
        if (!p.fileName.empty()) {
            body += "; filename=\"" + p.fileName + "\"";
        }
        body += "\r\n";
        if (!p.type.empty()) {
            body += "Content-Type: " + p.type + "\r\n";
        }
        body += "\r\n" + p.data + "\r\n";
    }
    return close ? body + "--" + kBoundary + "--\r\n" : body;
}

Part Pic(std::string data, std::string fileName = "p.jpg") {
    return {"pic", std::move(fileName), "image/jpeg", std::move(data)};
}

// A PNG whose own chunk holds the boundary text, even after a line end: still data.
std::string PngHoldingBoundary() {
    return PngDeclaring(2, 2,
                        PngChunk("quIl", "\r\n--" + kBoundary + "x and --" + kBoundary) +
                            PngChunk("IDAT", "x"));
}

} // namespace

TEST(Multipart, SplitsPartsAndKeepsBoundaryTextInsideData) {
    const std::string png = PngHoldingBoundary();
    const std::string body =
        "preamble\r\n" +
        Body({{"status", "", "", "a --" + kBoundary}, Pic(png, "x.png"), {"empty", "", "", ""}});
    auto parsed = ParseMultipart(body, kBoundary);
    ASSERT_TRUE(std::holds_alternative<std::vector<FormPart>>(parsed))
        << std::get<MultipartError>(parsed).text;
    const auto& parts = std::get<std::vector<FormPart>>(parsed);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].name, "status");
    EXPECT_EQ(parts[0].data, "a --" + kBoundary);
    EXPECT_EQ(parts[1].fileName, "x.png");
    EXPECT_EQ(parts[1].contentType, "image/jpeg");
    EXPECT_EQ(parts[1].data, png);
    EXPECT_EQ(parts[2].data, "");
}

TEST(Multipart, RefusesBodiesItCannotReadWhole) {
    const std::string whole = Body({{"status", "", "", "hello"}, Pic(PlainJpeg())});
    const std::string head = "--" + kBoundary + "\r\n";
    const struct {
        const char* what;
        std::string body;
        std::string error;
    } cases[] = {
        {"cut in the last part", whole.substr(0, whole.size() - 8), "closing boundary"},
        {"no closing boundary", Body({{"status", "", "", "hello"}}, false), "closing boundary"},
        {"no boundary at all", "status=hello", "no opening boundary"},
        {"cut in a header", head + "Content-Disposition: form-da", "inside a part's header"},
        {"a header line without a colon", head + "Content-Disposition form-data\r\n\r\nx\r\n",
         "not \"Name: value\""},
        {"a part without a name", head + "Content-Disposition: form-data\r\n\r\nx\r\n", "no name"},
        {"a part that is not form-data",
         head + "Content-Disposition: attachment; name=\"a\"\r\n\r\nx\r\n", "not form-data"},
        {"an unclosed quote", head + "Content-Disposition: form-data; name=\"a\r\n\r\nx\r\n",
         "cannot be read"},
        {"an endless header", head + "X-Pad: " + std::string(5000, 'a'), "too long"},
        {"too many parts", Body(std::vector<Part>(33, {"a", "", "", "b"})), "more than 32"},
    };
    for (const auto& c : cases) {
        auto parsed = ParseMultipart(c.body, kBoundary);
        ASSERT_TRUE(std::holds_alternative<MultipartError>(parsed)) << c.what;
        EXPECT_NE(std::get<MultipartError>(parsed).text.find(c.error), std::string::npos)
            << c.what << ": " << std::get<MultipartError>(parsed).text;
    }
}

TEST(Multipart, BoundaryComesFromTheContentType) {
    using quillet::relay::FormBoundary;
    EXPECT_EQ(FormBoundary("multipart/form-data; boundary=abc"), "abc");
    EXPECT_EQ(FormBoundary("Multipart/Form-Data; charset=utf-8; boundary=\"a b\""), "a b");
    EXPECT_EQ(FormBoundary("multipart/form-data"), "");
    EXPECT_EQ(FormBoundary("multipart/mixed; boundary=abc"), "");
    EXPECT_EQ(FormBoundary("multipart/form-data; boundary=" + std::string(71, 'x')), "");
}

TEST(PictureCleaning, TakesOutMetadataAndKeepsThePicture) {
    const auto jpeg = CleanUpload(JpegWithLocation());
    ASSERT_TRUE(std::holds_alternative<CleanPicture>(jpeg)) << std::get<std::string>(jpeg);
    EXPECT_EQ(std::get<CleanPicture>(jpeg).bytes, PlainJpeg());
    EXPECT_EQ(std::get<CleanPicture>(jpeg).contentType, "image/jpeg");

    const std::string keptChunk = PngChunk("sRGB", "\0");
    const auto png = CleanUpload(PngDeclaring(3, 2,
                                              PngChunk("tEXt", "Comment\0at home") + keptChunk +
                                                  PngChunk("eXIf", "MM") + PngChunk("IDAT", "x")) +
                                 "trailing bytes");
    ASSERT_TRUE(std::holds_alternative<CleanPicture>(png)) << std::get<std::string>(png);
    EXPECT_EQ(std::get<CleanPicture>(png).bytes,
              PngDeclaring(3, 2, keptChunk + PngChunk("IDAT", "x")));
    EXPECT_EQ(std::get<CleanPicture>(png).width, 3);

    const auto gif = CleanUpload(GifWithComment());
    ASSERT_TRUE(std::holds_alternative<CleanPicture>(gif)) << std::get<std::string>(gif);
    const std::string& bytes = std::get<CleanPicture>(gif).bytes;
    EXPECT_EQ(bytes.find("hello"), std::string::npos);
    EXPECT_NE(bytes.find("NETSCAPE2.0"), std::string::npos); // the loop count stays
    EXPECT_EQ(bytes.size(), GifWithComment().size() - 9);
}

TEST(PictureCleaning, RefusesByContentSizeAndArea) {
    const std::string jpeg = PlainJpeg();
    const struct {
        const char* what;
        std::string bytes;
        std::string error;
    } cases[] = {
        {"text", "just some text, named .jpg", "not a JPEG, PNG or GIF"},
        {"6 MB", "\xFF\xD8\xFF" + std::string(6 * 1024 * 1024, '\0'), "larger than 5 MB"},
        {"a PNG of 50,000 x 50,000", PngDeclaring(50000, 50000), "more than 40000000 pixels"},
        {"a JPEG of 65,535 x 65,535", PlainJpeg(65535, 65535), "more than 40000000 pixels"},
        {"a PNG of no area", PngDeclaring(0, 10), "no width or height"},
        {"a JPEG cut short", jpeg.substr(0, jpeg.size() - 4), "cut short"},
        {"a PNG without its end", PngDeclaring(2, 2).substr(0, 40), "cut short"},
        {"a PNG without data", PngDeclaring(2, 2, ""), "cut short"},
        {"a GIF cut short", GifWithComment().substr(0, 30), "cut short"},
    };
    for (const auto& c : cases) {
        const auto result = CleanUpload(c.bytes);
        ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.what;
        EXPECT_NE(std::get<std::string>(result).find(c.error), std::string::npos)
            << c.what << ": " << std::get<std::string>(result);
    }
}

namespace {

class PictureUpload : public ::testing::Test {
protected:
    void SetUp() override { m_demo = SignInAt(m_relay.BaseUrl(), "sina"); }

    HttpResult Post(std::vector<Part> parts, const std::string& category = "update_status",
                    bool close = true) {
        std::vector<Part> all = {{"sns", "", "", "sina"},
                                 {"access_token", "", "", m_demo.token},
                                 {"category", "", "", category}};
        all.insert(all.end(), parts.begin(), parts.end());
        return HttpPost(m_relay.BaseUrl() + "/intf/smart", Body(all, close),
                        "multipart/form-data; boundary=" + kBoundary);
    }

    int64_t Count(const std::string& table) {
        return std::stoll(QueryStore(m_relay.Store(), "SELECT COUNT(*) FROM " + table)[0][0]);
    }

    RelayProcess m_relay{RelayOptions({"--demo"})};
    SignedIn m_demo;
};

} // namespace

TEST_F(PictureUpload, StatusWithFourPicturesIsServedCleanedWithDescriptions) {
    const std::string png = PngHoldingBoundary();
    const HttpResult posted = Post({{"status", "", "", "four pictures --" + kBoundary},
                                    Pic(JpegWithLocation(), "IMG_0001.JPG"),
                                    {"pic_alt", "", "", "a harbour at dusk"},
                                    Pic(png, "b.png"),
                                    {"pic_alt", "", "", "line\none & <two>"},
                                    Pic(GifWithComment(), "c.gif"),
                                    Pic(PlainJpeg(16, 4))});
    ASSERT_EQ(posted.status, 200) << posted.body;
    ASSERT_FALSE(IsError(posted.body)) << posted.body;

    // Read back as any timeline reader would, after the post.
    const HttpResult timeline =
        HttpGet(m_relay.BaseUrl() + "/intf/smart?sns=sina&access_token=" + UrlEncode(m_demo.token) +
                "&category=timeline&limit=1&ID=" + m_demo.name);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(timeline.body.c_str())) << timeline.body;
    const pugi::xml_node status = doc.document_element().child("result").first_child();
    EXPECT_EQ(std::string(status.first_element_by_path("text/text").text().as_string()),
              "four pictures --" + kBoundary);
    std::vector<pugi::xml_node> pictures;
    for (pugi::xml_node p : status.child("pictures").children("picture")) {
        pictures.push_back(p);
    }
    ASSERT_EQ(pictures.size(), 4u) << timeline.body;
    const std::string alts[] = {"a harbour at dusk", "line\none & <two>", "", ""};
    const std::string served[] = {PlainJpeg(), png, "", PlainJpeg(16, 4)};
    const std::string types[] = {"image/jpeg", "image/png", "image/gif", "image/jpeg"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(pictures[i].child("alt").text().as_string(), alts[i]) << i;
        const HttpResult file = HttpGet(pictures[i].child("large_url").text().as_string());
        EXPECT_EQ(file.status, 200) << i;
        EXPECT_EQ(file.Header("content-type"), types[i]) << i;
        if (!served[i].empty()) {
            EXPECT_EQ(file.body, served[i]) << i;
        }
        EXPECT_EQ(file.body.find("Exif"), std::string::npos) << i;
        EXPECT_EQ(file.body.find("at home"), std::string::npos) << i;
        EXPECT_EQ(file.body.find("hello"), std::string::npos) << i;
    }
    // A reader that draws one picture gets the first.
    EXPECT_EQ(std::string(status.first_element_by_path("image/large_url").text().as_string()),
              pictures[0].child("large_url").text().as_string());
    EXPECT_EQ(Count("sandbox_pictures WHERE name LIKE 'upload-%'"), 4);
}

TEST_F(PictureUpload, EveryRefusalIsClearAndStoresNothing) {
    const Part status = {"status", "", "", "refused"};
    const std::string whole = Body({status, Pic(PlainJpeg())});
    const struct {
        const char* what;
        std::vector<Part> parts;
        std::string category;
        bool close;
        std::string error;
    } cases[] = {
        {"a body cut short",
         {status, Pic(PlainJpeg().substr(0, 20))},
         "update_status",
         false,
         "closing boundary"},
        {"a 6 MB picture",
         {status, Pic("\xFF\xD8\xFF" + std::string(6 * 1024 * 1024, '\x01'))},
         "update_status",
         true,
         "picture 1 is larger than 5 MB"},
        {"a PNG of 50,000 x 50,000",
         {status, Pic(PlainJpeg()), Pic(PngDeclaring(50000, 50000))},
         "update_status",
         true,
         "picture 2 has more than 40000000 pixels"},
        {"a text file named .jpg",
         {status, Pic("I am not a picture", "notes.jpg")},
         "update_status",
         true,
         "picture 1 is not a JPEG, PNG or GIF picture"},
        {"five pictures",
         {status, Pic(PlainJpeg()), Pic(PlainJpeg()), Pic(PlainJpeg()), Pic(PlainJpeg()),
          Pic(PlainJpeg())},
         "update_status",
         true,
         "at most 4 pictures"},
        {"more descriptions than pictures",
         {status, Pic(PlainJpeg()), {"pic_alt", "", "", "a"}, {"pic_alt", "", "", "b"}},
         "update_status",
         true,
         "more \"pic_alt\" parts"},
        {"a picture with another function",
         {Pic(PlainJpeg())},
         "user",
         true,
         "only with update_status"},
    };
    const int64_t statuses = Count("sandbox_statuses");
    const int64_t files = Count("sandbox_pictures");
    for (const auto& c : cases) {
        const HttpResult reply = Post(c.parts, c.category, c.close);
        EXPECT_TRUE(IsError(reply.body)) << c.what << ": " << reply.body;
        EXPECT_NE(reply.body.find(c.error), std::string::npos) << c.what << ": " << reply.body;
        EXPECT_EQ(Count("sandbox_statuses"), statuses) << c.what;
        EXPECT_EQ(Count("sandbox_pictures"), files) << c.what;
    }
    // A body over the upload limit is refused by its declared length, unread.
    const HttpResult tooLong =
        HttpPost(m_relay.BaseUrl() + "/intf/smart", std::string(25 << 20, 'x'),
                 "multipart/form-data; boundary=" + kBoundary);
    EXPECT_EQ(tooLong.status, 413);
    // The relay is still well after all of them, and the plain form of today still posts.
    const HttpResult plain =
        HttpGet(m_relay.BaseUrl() + "/intf/smart?sns=sina&category=update_status&access_token=" +
                UrlEncode(m_demo.token) + "&status=" + UrlEncode("plain as ever"));
    EXPECT_FALSE(IsError(plain.body)) << plain.body;
    EXPECT_EQ(Count("sandbox_statuses"), statuses + 1);
}
