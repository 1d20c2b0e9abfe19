// The quick way of reading replies against the full XML reader: where it answers, the same
// tree; where the text is anything but plain, no answer, and ParseReply still reads it in full.
#include "data/XMLObj.h"
#include "tests/support/TreeDifference.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <string>
#include <typeinfo>

namespace quillet {
namespace {

using test::TreeDifference;

// One input text for the loops below; Name goes into SCOPED_TRACE so that a failing assertion
// names the case it came from.
struct TCase {
    const char* Name;
    std::string Text;
};

// The full reader's answer: a tree, or the name of the error it raises.
struct TFull {
    // Null when the full reader threw.
    std::unique_ptr<TNodeDict> Tree;
    // Empty when Tree is set; otherwise it holds the name that typeid gives for the thrown
    // Exception.
    std::string Error;
};

// Loads the text with pugixml's default options and hands the document to ReadDocument, the full
// reader. The load status is not checked, so text that pugixml stops on still reaches
// ReadDocument. Only Exception and its subclasses are caught; any other throw escapes and fails
// the test.
TFull ReadFully(const std::string& text) {
    pugi::xml_document document;
    document.load_buffer(text.data(), text.size());
    try {
        return {ReadDocument(document), ""};
    } catch (const Exception& error) {
        // The error is kept as a type name so the test below can compare it with what ParseReply
        // throws. Both sides use the same typeid expression.
        return {nullptr, typeid(error).name()};
    }
}

std::string Wrap(const std::string& body) {
    return "<reply>" + body + "</reply>";
}

// Builds a dict "d" with count int entries named k0, k1 and so on, each valued at its own index.
// For count 2 the body is <k0 type="int">0</k0><k1 type="int">1</k1>. Twenty entries stay on the
// quick path, while forty send the text to the full reader.
std::string ManyEntries(int count) {
    std::string body;
    for (int i = 0; i < count; ++i)
        body += "<k" + std::to_string(i) + " type=\"int\">" + std::to_string(i) + "</k" +
                std::to_string(i) + ">";
    return Wrap("<d type=\"dict\">" + body + "</d>");
}

// The reply element is the first level, so levels-1 empty dicts nest inside it. Nested(3) gives
// <reply><d type="dict"><d type="dict"></d></d></reply>. The quick reader takes
// Nested(kMaxReplyDepth), and one level more is left to the full reader.
std::string Nested(int levels) {
    std::string text = "<reply>";
    for (int i = 1; i < levels; ++i)
        text += "<d type=\"dict\">";
    for (int i = 1; i < levels; ++i)
        text += "</d>";
    return text + "</reply>";
}

// A status shaped as the relay writes it: non-ASCII text, a dict inside a dict, a list of dicts, a
// bool, an int, and a str written both self-closed and empty. The relay page case lists it twice.
const std::string Status = "<status type=\"dict\"><id type=\"str\">3512</id>"
                           "<text type=\"dict\"><text type=\"str\">早上好 @小明 [哈哈]</text>"
                           "<blocks type=\"list\"><block type=\"dict\"><texttype type=\"str\">"
                           "mention</texttype><text type=\"str\">@小明</text><extra "
                           "type=\"str\">小明</extra></block></blocks></text>"
                           "<verified type=\"bool\">true</verified><good_count type=\"int\">7"
                           "</good_count><website type=\"str\"/><note type=\"str\"></note>"
                           "</status>";

// ScanReply must read every text here and give exactly the full reader's tree. The cases therefore
// mark how far the quick path reaches: a byte order mark with a declaration and CR LF breaks,
// character references, single quotes, blanks around the equals sign, an upper-case attribute
// name, a type value in another case, a repeated type attribute, and text after the reply ends.
const TCase QuickCases[] = {
    {"relay page", Wrap("<result type=\"list\">" + Status + Status + "</result>")},
    {"declaration, mark and blank lines",
     "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<reply>\r\n  <l type=\"list\">\r\n"
     "    <s type=\"str\"> a </s>\n\t</l>\r\n</reply>\r\n"},
    {"references and line breaks",
     Wrap("<s type=\"str\">&lt;b&gt; &amp; &apos;&quot; &#65;&#x4e2d;&#x1F600; a\r\nb\rc</s>")},
    {"attributes", Wrap("<d type = 'dict' id=\"7\"><s TYPE=\"int\" x='1'>5</s></d>"
                        "<l type=\"list\" n=\"2\"/><o type=\"Dict\">x</o><t type=\"str\" "
                        "type=\"int\">y</t>")},
    {"keys again in another case",
     Wrap("<a type=\"str\">1</a><b type=\"int\">2</b><A type=\"str\">3</A>")},
    {"values", Wrap("<i type=\"int\"> +12 </i><j type=\"int\">-3</j><b type=\"bool\">True</b>"
                    "<c type=\"bool\">0.0</c><e type=\"bool\"> 2 </e><u>loose</u>")},
    {"names", Wrap("<ns:a-b.c type=\"str\">1</ns:a-b.c><中文 type=\"str\">2</中文><_x/>")},
    {"end tags with blanks and what follows the reply",
     "<reply><a type=\"str\">1</a ></reply >trailing <junk"},
    {"dictionary with an index", ManyEntries(20)},
    {"deepest reply", Nested(kMaxReplyDepth)},
    {"type attributes near the relay's own form",
     Wrap("<a type=\"\">1</a><b type=\"str\" >2</b><c type=\"str\"/><d type=\"Str\">3</d>"
          "<e type=\"int\" n=\"1\">4</e><f type='str'>5</f>")},
};

// For each quick case, ScanReply must answer and its tree must match ReadFully's tree; an empty
// TreeDifference means that no node differs.
TEST(QuickReader, GivesTheTreeOfTheFullReader) {
    for (const TCase& c : QuickCases) {
        SCOPED_TRACE(c.Name);
        const auto quick = ScanReply(c.Text);
        ASSERT_NE(quick, nullptr);
        const TFull full = ReadFully(c.Text);
        // If the full reader threw instead, the failure prints its error name.
        ASSERT_NE(full.Tree, nullptr) << full.Error;
        EXPECT_EQ(TreeDifference(*quick, *full.Tree), "");
    }
}

TEST(QuickReader, ReadsPlainRepliesAsTheRelayWritesThem) {
    const auto root = ScanReply(QuickCases[0].Text);
    ASSERT_NE(root, nullptr);
    // Slot 0 of a list holds its type attribute, so GetItem(1) is the first status and item 1 of
    // blocks is its first block.
    const TNode* status = root->GetByKey("result")->GetItem(1);
    EXPECT_EQ(status->Name, "status");
    EXPECT_EQ(TextAt(status->GetByKey("text"), "text"), "早上好 @小明 [哈哈]");
    EXPECT_EQ(IntegerAt(status, "good_count"), 7);
    EXPECT_EQ(status->GetByKey("verified")->Value, TNodeValue(true));
    // A self-closed str gives an empty text, not the empty variant.
    EXPECT_EQ(status->GetByKey("website")->Value, TNodeValue(TNodeText()));
    EXPECT_EQ(status->GetByKey("text")->GetByKey("blocks")->GetItem(1)->GetByKey("extra")->AsText(),
              "小明");
    // References are decoded, with &#x1F600; becoming its four UTF-8 bytes, and both CR LF and a
    // lone CR become LF.
    EXPECT_EQ(TextAt(ScanReply(QuickCases[2].Text).get(), "s"),
              "<b> & '\" A中\xF0\x9F\x98\x80 a\nb\nc");
    // The later A took the place of a: the dictionary keeps two entries, the first spelling of the
    // key, and the later value.
    const auto again = ScanReply(QuickCases[4].Text);
    ASSERT_EQ(again->Count(), 2);
    EXPECT_EQ(again->Entries()[0].Key, "a");
    EXPECT_EQ(again->GetByKey("A")->AsText(), "3");
    // K19 finds the entry written k19, because lookup by key ignores case.
    EXPECT_EQ(ScanReply(ManyEntries(20))->GetByKey("d")->GetByKey("K19")->AsInteger(), 19);
}

// Each of these needs the full reader: the quick way gives no answer, and ParseReply gives
// what the full reader gives, tree or error.
const TCase FullCases[] = {
    {"comment", Wrap("<!-- c --><a type=\"str\">1</a>")},
    {"comment before the reply", "<!-- c --><reply/>"},
    {"CDATA", Wrap("<a type=\"str\"><![CDATA[<x>]]></a>")},
    {"processing instruction", Wrap("<?pi x?><a type=\"str\">1</a>")},
    {"document type", "<!DOCTYPE reply><reply/>"},
    {"text in a dictionary", Wrap("note<a type=\"str\">1</a>")},
    {"element in a value", Wrap("<a type=\"str\">x<b/>y</a>")},
    {"cut short", Wrap("<l type=\"list\"><s type=\"str\">one</s><s type=\"str\">tw")},
    {"end tag of another element", "<reply><a type=\"str\">1</b></reply>"},
    {"no blank between attributes", Wrap("<a type=\"str\"x=\"1\">1</a>")},
    {"tab in an attribute", Wrap("<a type=\"str\tx\">1</a>")},
    {"unknown entity", Wrap("<a type=\"str\">&nbsp;</a>")},
    {"reference to nothing", Wrap("<a type=\"str\">&#0;x</a>")},
    {"reference to a surrogate", Wrap("<a type=\"str\">&#xD800;</a>")},
    {"other encoding", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><reply><a type=\"str\">"
                       "\xE9</a></reply>"},
    {"NUL in a value", std::string("<reply><a type=\"str\">x\0y</a></reply>", 36)},
    {"integer that is none", Wrap("<a type=\"int\">12a</a>")},
    {"boolean that is none", Wrap("<a type=\"bool\">yes</a>")},
    {"large dictionary", ManyEntries(40)},
    {"too deep", Nested(kMaxReplyDepth + 1)},
    {"no element", "just text"},
    {"empty", ""},
};

// For each full case, ScanReply declines. ParseReply must then give the full reader's tree, or
// throw an error of the same type the full reader threw.
TEST(QuickReader, LeavesAnythingElseToTheFullReader) {
    for (const TCase& c : FullCases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(ScanReply(c.Text), nullptr);
        const TFull full = ReadFully(c.Text);
        try {
            // If this returns a tree while the full reader threw, the assertion below fails and
            // prints the reader's error.
            const auto tree = ParseReply(c.Text);
            ASSERT_NE(full.Tree, nullptr) << full.Error;
            EXPECT_EQ(TreeDifference(*tree, *full.Tree), "");
        } catch (const Exception& error) {
            EXPECT_EQ(typeid(error).name(), full.Error);
        }
    }
}

// XmlText is the element written again from the parsed tree. type='str' comes back in double
// quotes and &amp; stays escaped, while slot 0 of the list writes its type attribute alone.
TEST(QuickReader, WrittenFormOutlivesTheTreeInCopies) {
    auto root = ScanReply(Wrap("<l type=\"list\"><s type='str'>a &amp; b</s></l>"));
    ASSERT_NE(root, nullptr);
    const TNode* list = root->GetByKey("l");
    EXPECT_EQ(list->GetItem(0)->XmlText(), "type=\"list\"");
    EXPECT_EQ(list->GetItem(1)->XmlText(), "<s type=\"str\">a &amp; b</s>");
    // Assign copies the list, so the copy's written form and its decoded values survive the reset
    // of the tree it came from.
    TNodeList copy;
    copy.Assign(*list);
    root.reset();
    EXPECT_EQ(copy.XmlText(), "<l type=\"list\"><s type=\"str\">a &amp; b</s></l>");
    EXPECT_EQ(copy.GetItem(1)->AsText(), "a & b");
}

} // namespace
} // namespace quillet
