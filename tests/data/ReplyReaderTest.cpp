/*
 * Tests ParseReply, which turns reply text into a tree of TNode values, and the steps it is built
 * from: ReadDocument for a loaded pugixml document, then KindOfElement, ReadScalar, ReadList and
 * ReadDict for single elements. An element's type attribute picks its node: dict and list become
 * containers, str, int and bool become converted scalars, anything else nkOther. Structural faults
 * and broken bounds throw EReplyError, unreadable scalars EConvertError, and a cut-short reply
 * yields the tree read so far. Trees own their memory and keep each element's written form.
 */
#include "data/XMLObj.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace quillet {
namespace {

// The root of the result is the reply element, so each test body is one GetByKey away.
std::unique_ptr<TNodeDict> Reply(const std::string& body) {
    return ParseReply("<reply>" + body + "</reply>");
}

// Writes the reply element as level one and levels-1 dicts inside it. Nested(1) is <reply></reply>
// and Nested(3) is <reply><d type="dict"><d type="dict"></d></d></reply>.
std::string Nested(int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i)
        text += i ? "<d type=\"dict\">" : "<reply>";
    for (int i = levels - 1; i >= 0; --i)
        text += i ? "</d>" : "</reply>";
    return text;
}

TEST(ReplyReader, ReadsTheExampleReply) {
    const auto root =
        ParseReply("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                   "<reply><ID type=\"str\">42</ID><accounts type=\"list\">"
                   "<account type=\"dict\"><account_name type=\"str\">a</account_name>"
                   "</account></accounts></reply>");
    EXPECT_EQ(root->Name, "reply");
    EXPECT_EQ(root->Parent, nullptr);
    // The root has no type attribute, so its two entries are its two elements, kept in written
    // order.
    ASSERT_EQ(root->Count(), 2);
    EXPECT_EQ(root->Entries()[0].Key, "ID");
    EXPECT_EQ(root->GetByKey("ID")->Kind, nkStr);
    // str values are stored as UTF-16 TNodeText.
    EXPECT_EQ(std::get<TNodeText>(root->GetByKey("ID")->Value), u"42");

    TNode* accounts = root->GetItem("accounts");
    ASSERT_EQ(accounts->Kind, nkList);
    EXPECT_EQ(accounts->Name, ""); // a list reached by its key keeps no name
    EXPECT_EQ(accounts->Parent, root.get());
    ASSERT_EQ(accounts->Count(), 1);
    // Slot 0 of a list is its type attribute, an nkOther node with an empty value; the elements
    // start at 1.
    TNode* type = accounts->GetItem(0);
    EXPECT_EQ(type->Kind, nkOther);
    EXPECT_EQ(type->Name, "type");
    EXPECT_TRUE(std::holds_alternative<std::monostate>(type->Value));

    // operator[] indexes the same way as GetItem, so [1] is the first element.
    TNode* account = (*accounts)[1];
    EXPECT_EQ(account->Kind, nkDict);
    EXPECT_EQ(account->Name, "account");
    EXPECT_EQ(account->Parent, accounts);
    // A dict also gets its type attribute as an entry under the key "type", ahead of its elements.
    ASSERT_EQ(account->Count(), 2);
    EXPECT_EQ(account->GetByKey("type")->Kind, nkOther);
    EXPECT_EQ(account->GetByKey("account_name")->AsText(), "a");
    // The list holds only slots 0 and 1, so 2 is past the end and throws.
    EXPECT_THROW(accounts->GetItem(2), ENodeError);
}

TEST(ReplyReader, ReadsScalarValues) {
    struct Case {
        std::string element;
        TNodeKind kind;
        TNodeValue value;
    };
    // Per the cases below, int accepts blanks around the number and values beyond 32 bits. bool
    // takes true or false in any case, or any number with zero as false, so -2 is true and 0.0
    // false. str is trimmed, has references and CDATA decoded, and turns CR LF or CR into LF. An
    // unknown or missing type gives nkOther with the empty variant {}.
    const Case cases[] = {
        {"<v type=\"int\">-5</v>", nkInt, std::int64_t{-5}},
        {"<v type=\"int\">  7 \n</v>", nkInt, std::int64_t{7}},
        {"<v type=\"int\">9000000000</v>", nkInt, std::int64_t{9'000'000'000}},
        {"<v type=\"INT\">1</v>", nkOther, {}},            // the value is matched exactly
        {"<v TYPE=\"int\">3</v>", nkInt, std::int64_t{3}}, // the name is not
        {"<v>text</v>", nkOther, {}},
        {"<v type=\"float\">1.5</v>", nkOther, {}},
        {"<v type=\"bool\">true</v>", nkBool, true},
        {"<v type=\"bool\">FALSE</v>", nkBool, false},
        {"<v type=\"bool\">0</v>", nkBool, false},
        {"<v type=\"bool\">-2</v>", nkBool, true},
        {"<v type=\"bool\">0.0</v>", nkBool, false},
        {"<v type=\"str\">  新浪微博 \t</v>", nkStr, u"新浪微博"},
        {"<v type=\"str\"></v>", nkStr, u""},
        {"<v type=\"str\"/>", nkStr, u""},
        {"<v type=\"str\">a &amp; &lt;b&gt; &#x1F600;</v>", nkStr, u"a & <b> 😀"},
        {"<v type=\"str\">line1\r\nline2\rline3</v>", nkStr, u"line1\nline2\nline3"},
        {"<v type=\"str\"><![CDATA[<raw>]]></v>", nkStr, u"<raw>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        const auto root = Reply(c.element);
        const TNode* v = root->GetByKey("v");
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->Kind, c.kind);
        EXPECT_EQ(v->Value, c.value);
        EXPECT_EQ(v->Name, "v");
        // Scalars, nkOther ones included, have no children.
        EXPECT_FALSE(v->HasChildren());
    }
}

TEST(ReplyReader, DecodesTextLikeTheSharedConversion) {
    // Malformed bytes are skipped; characters outside the BMP become surrogate pairs.
    for (const std::string text : {
             "plain ascii, longer than one word of eight bytes",
             "新浪微博 \xF0\x9F\x98\x80 Ω é",
             "bad \xFF\xFE lead, \xC0\xAF overlong, \xED\xA0\x80 surrogate, \xF4\x90\x80\x80 big",
             "cut \xE6\x96 short, \xE6 alone",
             "ends cut \xF0\x9F\x98",
         }) {
        SCOPED_TRACE(text);
        const auto root = Reply("<v type=\"str\">" + text + "</v>");
        // Utf8ToWide is the yardstick: the reader's decoding of each sample, malformed ones
        // included, must equal it unit for unit.
        EXPECT_EQ(std::u16string_view(std::get<TNodeText>(root->GetByKey("v")->Value)),
                  Utf8ToWide(text));
    }
}

TEST(ReplyReader, UnreadableScalarFailsTheWholeReply) {
    for (const char* element : {
             "<v type=\"int\"></v>",
             "<v type=\"int\">abc</v>",
             "<v type=\"int\">12 34</v>",
             "<v type=\"int\">99999999999999999999</v>",
             "<v type=\"bool\">yes</v>",
             "<v type=\"bool\"></v>",
         }) {
        // An empty, non-numeric, split or overflowing int, or a bool that is neither a word nor a
        // number, makes ParseReply throw EConvertError even after a good entry. No partial tree
        // comes back.
        EXPECT_THROW(Reply(std::string("<ok type=\"str\">x</ok>") + element), EConvertError)
            << element;
    }
}

TEST(ReplyReader, ListsHoldTheirTypeAttributeAtZero) {
    const auto root =
        Reply("<empty type=\"list\"/><two type=\"list\"><s type=\"str\">a</s><s type=\"str\">b</s>"
              "<inner type=\"list\"/></two>");
    TNode* empty = root->GetByKey("empty");
    // An empty list counts no elements yet still reports children, so HasChildren does not tell
    // whether a list has items.
    EXPECT_EQ(empty->Count(), 0);
    EXPECT_TRUE(empty->HasChildren());

    TNode* two = root->GetByKey("two");
    // Count leaves out slot 0: two str items and one list.
    ASSERT_EQ(two->Count(), 3);
    EXPECT_EQ(two->GetItem(1)->AsText(), "a");
    EXPECT_EQ(two->GetItem(2)->AsText(), "b");
    EXPECT_EQ(two->GetItem(3)->Name, "inner"); // a list inside a list is named
    // Slot 4 lies past the three items and throws ENodeError.
    EXPECT_THROW(two->GetItem(4), ENodeError);
}

TEST(ReplyReader, TypeEntryOfADictionaryAndDuplicateNames) {
    const auto root = ParseReply("<reply type=\"dict\" version=\"2\"><a type=\"str\">1</a>"
                                 "<type type=\"str\">own</type><A type=\"int\">2</A></reply>");
    // Attributes come before elements: the root's type attribute takes slot 0 and version takes
    // slot 1 as an nkOther entry. An element whose key is already present, compared without case,
    // replaces the value but keeps the place and the first spelling. So the element "type"
    // overwrites the attribute's entry with "own", and A turns entry a into the int 2.
    ASSERT_EQ(root->Count(), 3);
    EXPECT_EQ(root->Entries()[0].Key, "type");
    EXPECT_EQ(root->GetByKey("type")->AsText(), "own");
    EXPECT_EQ(root->Entries()[1].Key, "version");
    EXPECT_EQ(root->GetByKey("version")->Kind, nkOther);
    EXPECT_EQ(root->Entries()[2].Key, "a");
    EXPECT_EQ(root->GetByKey("a")->AsInteger(), 2);
}

TEST(ReplyReader, BlankTextAndCommentsBetweenElementsAreNoEntries) {
    const std::string pretty = "<?xml version=\"1.0\"?>\n<!-- page 1 -->\n<reply>\n"
                               "  <result type=\"list\">\n"
                               "    <!-- first -->\n"
                               "    <status type=\"dict\">\n"
                               "      <id type=\"int\"> 1 </id>\n"
                               "    </status>\r\n"
                               "    <status type=\"dict\">\t<id type=\"int\">2</id></status>\n"
                               "  </result>\n"
                               "</reply>\n";
    const auto root = ParseReply(pretty);
    // The declaration, the comments and the blank text between elements make no entries, so the
    // root holds only result.
    EXPECT_EQ(root->Count(), 1);
    TNode* result = root->GetByKey("result");
    ASSERT_EQ(result->Count(), 2);
    EXPECT_EQ(result->GetItem(1)->Count(), 2); // "type" and "id"
    EXPECT_EQ(result->GetItem(2)->GetByKey("id")->AsInteger(), 2);

    // Text that is not blank is still an entry of its own.
    const auto mixed = Reply("<l type=\"list\">note<s type=\"str\">a</s></l>");
    TNode* l = mixed->GetByKey("l");
    ASSERT_EQ(l->Count(), 2);
    // Such text becomes an nkOther entry named #text, in its written place before the element.
    EXPECT_EQ(l->GetItem(1)->Name, "#text");
    EXPECT_EQ(l->GetItem(1)->Kind, nkOther);
    EXPECT_EQ(l->GetItem(2)->AsText(), "a");
}

TEST(ReplyReader, DocumentsParsedWithOtherOptionsReadTheSame) {
    pugi::xml_document document;
    // parse_full keeps comments, declarations and processing instructions as nodes, and
    // parse_ws_pcdata keeps blank text; ReadDocument still skips them.
    ASSERT_TRUE(
        document.load_string("<r> <!-- c --> <l type=\"list\"> <s type=\"str\">x</s> </l> </r>",
                             pugi::parse_full | pugi::parse_ws_pcdata));
    const auto root = ReadDocument(document);
    document.reset(); // the tree keeps no reference into the caller's document
    ASSERT_EQ(root->Count(), 1);
    EXPECT_EQ(root->GetByKey("l")->Count(), 1);
    // The written form reads back through ParseReply to the same single item.
    EXPECT_EQ(ParseReply(root->XmlText())->GetByKey("l")->Count(), 1);
}

TEST(ReplyReader, XmlTextIsTheElementAsWritten) {
    auto root = ParseReply("<?xml version=\"1.0\"?>\n<reply><a type=\"str\">x &amp; y</a>"
                           "<l type=\"list\"><e type=\"str\"/></l></reply>\n<!-- tail -->");
    // XmlText is the element alone: the declaration, the line breaks around it and the trailing
    // comment are left out, and &amp; stays escaped.
    EXPECT_EQ(root->XmlText(), "<reply><a type=\"str\">x &amp; y</a><l type=\"list\"><e "
                               "type=\"str\"/></l></reply>");
    EXPECT_EQ(root->GetByKey("a")->XmlText(), "<a type=\"str\">x &amp; y</a>");
    // Slot 0 of a list is written as the bare attribute.
    EXPECT_EQ(root->GetByKey("l")->GetItem(0)->XmlText(), "type=\"list\"");
    EXPECT_EQ(root->GetByKey("l")->GetItem(1)->XmlText(), "<e type=\"str\"/>");

    // A copy keeps its written form after the tree it came from is gone.
    TNodeDict copy;
    copy.Assign(*root);
    const std::string written = root->XmlText();
    // The written form reads back with the reference decoded.
    EXPECT_EQ(ParseReply(written)->GetByKey("a")->AsText(), "x & y");
    root.reset();
    EXPECT_EQ(copy.XmlText(), written);
    EXPECT_EQ(copy.GetByKey("a")->XmlText(), "<a type=\"str\">x &amp; y</a>");
}

TEST(ReplyReader, TreeReadStaysSoundWhenEdited) {
    auto root = ParseReply("<reply><inner type=\"dict\"><l type=\"list\"><s type=\"str\">a</s>"
                           "<s type=\"str\">b</s></l><n type=\"int\">1</n></inner>"
                           "<other type=\"str\">x</other></reply>");
    // Delete(1) removes the first item, a, and slot 0 stays.
    root->GetByKey("inner")->GetByKey("l")->Delete(1);
    root->Put("OTHER", std::make_unique<TNode>());
    // Setting the root's written form leaves the written forms of its children untouched.
    root->SetXmlText("<set/>");
    EXPECT_EQ(root->GetByKey("inner")->GetByKey("n")->XmlText(), "<n type=\"int\">1</n>");

    // The root takes a copy of a node inside it; the nodes it held are released.
    root->Assign(*root->GetByKey("inner"));
    EXPECT_EQ(root->Name, "inner");
    EXPECT_FALSE(root->ContainsKey("other"));
    // The copy carries the earlier edit, so l keeps only b, and its Parent now points at the root
    // that holds the copy.
    EXPECT_EQ(root->GetByKey("l")->Count(), 1);
    EXPECT_EQ(root->GetByKey("l")->GetItem(1)->AsText(), "b");
    EXPECT_EQ(root->GetByKey("l")->Parent, root.get());
    // Written forms ignore edits. n keeps its element text, and the root's form below still lists
    // the deleted a. It is inner's form as read, not the <set/> given to the root.
    EXPECT_EQ(root->GetByKey("n")->XmlText(), "<n type=\"int\">1</n>");
    // XmlText stays the element as it was read.
    EXPECT_EQ(root->XmlText(), "<inner type=\"dict\"><l type=\"list\"><s type=\"str\">a</s><s "
                               "type=\"str\">b</s></l><n type=\"int\">1</n></inner>");

    // A list taking a dictionary keeps the fields, is cleared and refuses the children.
    auto other = ParseReply("<r><l type=\"list\"><s type=\"str\">a</s></l></r>");
    TNode* list = other->GetByKey("l");
    // Assign from a dict throws EInvalidCast only after the name has been copied and the items
    // cleared; a cleared list reports Count -1.
    EXPECT_THROW(list->Assign(*root), EInvalidCast);
    EXPECT_EQ(list->Name, "inner");
    EXPECT_EQ(list->Count(), -1);
    root.reset();
    // The written form came over with the name and outlives root's reset, so it was copied rather
    // than shared.
    EXPECT_EQ(list->XmlText().substr(0, 7), "<inner ");
}

TEST(ReplyReader, TreeOutlivesTheReplyTextAndTakesEdits) {
    // The plain form is read straight from the text; a comment sends it through pugixml.
    for (const std::string comment : {"", "<!-- c -->"}) {
        SCOPED_TRACE(comment);
        auto text = std::make_unique<std::string>(
            "<r><s type=\"str\">微博上一段长过十六个字的文字 &amp; more</s>" + comment +
            "<l type=\"list\"><i type=\"str\">first item, not a short one</i></l></r>");
        auto root = ParseReply(*text);
        // The source text is overwritten with # and freed before the tree is used, so a pointer
        // kept into it would show up as a wrong text below.
        std::fill(text->begin(), text->end(), '#');
        text.reset();

        TNode* s = root->GetByKey("s");
        EXPECT_EQ(s->AsText(), "微博上一段长过十六个字的文字 & more");
        EXPECT_EQ(s->XmlText(), "<s type=\"str\">微博上一段长过十六个字的文字 &amp; more</s>");
        // Entries past those read, and a text set in code, stand beside the ones read.
        TNode* list = root->GetByKey("l");
        // Forty added items join the one that was read, so Count becomes 41 and item 1 is still
        // the read one.
        for (int i = 0; i < 40; ++i)
            list->AddValue("i", nkStr, u"an item added after the reply was read");
        s->Value = TNodeText(u"a text set in code, longer than a short one");
        ASSERT_EQ(list->Count(), 41);
        EXPECT_EQ(list->GetItem(1)->AsText(), "first item, not a short one");
        EXPECT_EQ(list->GetItem(41)->AsText(), "an item added after the reply was read");

        // A value copied out of the tree has memory of its own and outlives it.
        const TNodeValue copy = list->GetItem(1)->Value;
        // The copied text's allocator reports no Arena, so it does not live in the tree's memory
        // and the reset below cannot free it.
        EXPECT_EQ(std::get<TNodeText>(copy).get_allocator().Arena(), nullptr);
        root.reset();
        EXPECT_EQ(ValueAsText(copy), "first item, not a short one");
    }
}

TEST(ReplyReader, CutShortReplyGivesThePartialTree) {
    const std::string full = "<reply><id type=\"int\">5</id><result type=\"list\">"
                             "<s type=\"dict\"><text type=\"str\">one</text></s>"
                             "<s type=\"dict\"><text type=\"str\">two</text></s></result></reply>";
    struct Case {
        std::size_t length;
        int count;
        std::string lastText;
    };
    // Cutting before the second s leaves one item. Cutting two bytes into "two" leaves the text
    // "tw". Without the final > everything is read, and in each case id still reads 5.
    const Case cases[] = {
        {full.rfind("<s "), 1, "one"},   // cut between two elements
        {full.find("two") + 2, 2, "tw"}, // cut inside a text
        {full.size() - 1, 2, "two"},     // only the last ">" is missing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(full.substr(0, c.length));
        // A cut-short reply does not throw; ParseReply returns what it read up to the cut.
        const auto root = ParseReply(full.substr(0, c.length));
        EXPECT_EQ(root->GetByKey("id")->AsInteger(), 5);
        TNode* result = root->GetByKey("result");
        ASSERT_NE(result, nullptr);
        ASSERT_EQ(result->Count(), c.count);
        EXPECT_EQ(result->GetItem(c.count)->GetByKey("text")->AsText(), c.lastText);
    }
}

TEST(ReplyReader, TextWithoutAnElementFails) {
    for (const char* text : {"", "   ", "not xml at all", "<?xml version=\"1.0\"?>",
                             "<!-- only a comment -->", "<", "</a>"})
        EXPECT_THROW(ParseReply(text), EReplyError) << text;
    pugi::xml_document empty;
    EXPECT_THROW(ReadDocument(empty), EReplyError);
}

TEST(ReplyReader, NestingIsBoundedWithoutExhaustingTheStack) {
    const auto deepest = ParseReply(Nested(kMaxReplyDepth));
    const TNode* node = deepest.get();
    // The reply is level one, so kMaxReplyDepth-1 steps reach the innermost dict.
    for (int level = 1; level < kMaxReplyDepth; ++level)
        node = node->GetByKey("d");
    EXPECT_EQ(node->Count(), 1); // just its "type"

    // One level past the bound throws, and so does a depth of 100000. That deep input must be
    // refused without recursing that far.
    EXPECT_THROW(ParseReply(Nested(kMaxReplyDepth + 1)), EReplyError);
    EXPECT_THROW(ParseReply(Nested(100'000)), EReplyError);

    // Deep content under a scalar is never walked, so it is no danger.
    std::string scalar = "<reply><v type=\"str\">";
    for (int i = 0; i < 100'000; ++i)
        scalar += "<x>";
    const auto root = ParseReply(scalar + "</v></reply>");
    // The <x> tags under v are never closed, and v's text still reads empty.
    EXPECT_EQ(root->GetByKey("v")->AsText(), "");
}

TEST(ReplyReader, SizeIsBounded) {
    std::string text = "<reply><v type=\"str\">";
    // resize pads with x to one byte past kMaxReplySize. Unlike a cut-short reply, this throws
    // instead of giving a partial tree.
    text.resize(kMaxReplySize + 1, 'x');
    EXPECT_THROW(ParseReply(text), EReplyError);
}

// A reply of tiny elements costs many times its size in nodes: the number of tags is bounded,
// on the quick path and the full one alike.
TEST(ReplyReader, NodeCountIsBounded) {
    // Puts the elements in a list; <reply>, <l>, </l> and </reply> add four tags to those of the
    // elements.
    const auto reply = [](size_t elements, const char* element) {
        std::string text = "<reply><l type=\"list\">";
        for (size_t i = 0; i < elements; ++i)
            text += element;
        return text + "</l></reply>";
    };
    // Each <a type="int">1</a> is two tags, so within elements give kMaxReplyTags-2 tags in all,
    // inside the bound.
    const size_t within = kMaxReplyTags / 2 - 3;
    EXPECT_EQ(ParseReply(reply(within, "<a type=\"int\">1</a>"))->GetByKey("l")->Count(),
              static_cast<int>(within));
    // Exactly at the bound (four tags wrap the elements), and one tag past it.
    EXPECT_EQ(ParseReply(reply(kMaxReplyTags - 4, "<a/>"))->GetByKey("l")->Count(),
              static_cast<int>(kMaxReplyTags - 4));
    // kMaxReplyTags-3 single-tag <a/> elements plus the four wrapping tags make kMaxReplyTags+1.
    const std::string over = reply(kMaxReplyTags - 3, "<a/>");
    EXPECT_THROW(ParseReply(over), EReplyError);
    // Tags are counted in blocks: blanks in front move the last tags through every place in
    // the bytes left over after the blocks.
    for (size_t blanks = 0; blanks < 16; ++blanks)
        EXPECT_EQ(ScanReply(std::string(blanks, ' ') + over), nullptr) << blanks;
    // Through the full reader (a comment keeps the quick one out).
    EXPECT_THROW(ParseReply("<!-- -->" + reply(kMaxReplyTags / 2 + 1, "<a></a>")), EReplyError);
}

TEST(ReplyReader, StepsReadElementsOfACallersDocument) {
    pugi::xml_document document;
    ASSERT_TRUE(
        document.load_string("<r><n type=\"int\">4</n><l type=\"list\"><x type=\"bool\">1</x>"
                             "</l><d type=\"dict\"/></r>"));
    const pugi::xml_node r = document.child("r");
    // r has no type attribute, so KindOfElement gives nkOther for it.
    EXPECT_EQ(KindOfElement(r), nkOther);
    EXPECT_EQ(KindOfElement(r.child("l")), nkList);
    EXPECT_EQ(KindOfElement(r.child("d")), nkDict);

    TNodeDict parent;
    // The parent passed in becomes the node's Parent.
    const auto scalar = ReadScalar(r.child("n"), &parent);
    EXPECT_EQ(scalar->Parent, &parent);
    EXPECT_EQ(scalar->AsInteger(), 4);
    // A null parent is accepted, and item 1 is the bool read from "1".
    const auto list = ReadList(r.child("l"), nullptr);
    EXPECT_EQ(list->GetItem(1)->Value, TNodeValue(true));
    const auto dict = ReadDict(r.child("d"), nullptr);
    EXPECT_EQ(dict->Name, "d");
    // The list's written form outlives the document it was read from.
    document.reset();
    EXPECT_EQ(list->XmlText(), "<l type=\"list\"><x type=\"bool\">1</x></l>");
}

} // namespace
} // namespace quillet
