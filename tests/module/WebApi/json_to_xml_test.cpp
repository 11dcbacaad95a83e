// XML text of API replies, byte for byte.
#include "qx/zlmk/qx_zlmk_xml.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <memory>
#include <string>

namespace {

Json::Value parse(const std::string &text) {
    // The builder's default settings accept a bare value as the root, which the null case below
    // relies on.
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value v;
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &errors)) << errors;
    return v;
}

// The meaning of the fields depends on the test: Layout puts a JSON document and the whole XML in
// them, TextEscaping the raw text of one member and its escaped form.
struct XmlCase {
    const char *name;
    const char *json;
    const char *xml;
};

} // namespace

TEST(JsonToXml, Layout) {
    // A nested object is written as a document of its own, with its member name as the root,
    // inside an element of the same name. That is why the name appears twice and the inner lines
    // start again at the left margin: data holding FlvUrl opens data indented by two blanks, then
    // data unindented, then FlvUrl indented by two. An array writes one element for each entry
    // under the array's name, so an empty array leaves no trace.
    const XmlCase cases[] = {
        {"null", "null", "<response>\n</response>\n"},
        {"empty object", "{}", "<response>\n</response>\n"},
        {"error reply", R"({"Result": 0, "msg": "x"})",
         "<response>\n  <Result>0</Result>\n  <msg>x</msg>\n</response>\n"},
        {"nested object doubled", R"({"data": {"FlvUrl": "u"}})",
         "<response>\n  <data>\n<data>\n  <FlvUrl>u</FlvUrl>\n</data>\n  </data>\n</response>\n"},
        {"array of objects", R"({"data": [{"a": "1"}, {"b": "2"}]})",
         "<response>\n"
         "  <data>\n<data>\n  <a>1</a>\n</data>\n  </data>\n"
         "  <data>\n<data>\n  <b>2</b>\n</data>\n  </data>\n"
         "</response>\n"},
        {"byte order of member names",
         R"({"msg": "m", "data": "d", "Result": 1, "FlvUrl": "f", "File": "F", "Cmd": "c", "Ch": 2})",
         "<response>\n  <Ch>2</Ch>\n  <Cmd>c</Cmd>\n  <File>F</File>\n  <FlvUrl>f</FlvUrl>\n  <Result>1</Result>\n"
         "  <data>d</data>\n  <msg>m</msg>\n</response>\n"},
        {"two blanks whatever the depth", R"({"a": {"b": {"c": "x"}}})",
         "<response>\n  <a>\n<a>\n  <b>\n<b>\n  <c>x</c>\n</b>\n  </b>\n</a>\n  </a>\n</response>\n"},
        {"scalars as text", R"({"b": true, "f": false, "i": -5, "n": null, "u": 4294967295, "d": 1.5})",
         "<response>\n  <b>true</b>\n  <d>1.5</d>\n  <f>false</f>\n  <i>-5</i>\n  <n></n>\n  <u>4294967295</u>\n"
         "</response>\n"},
        {"empty nested object", R"({"data": {}})", "<response>\n  <data>\n<data>\n</data>\n  </data>\n</response>\n"},
        {"empty array", R"({"data": [], "x": "1"})", "<response>\n  <x>1</x>\n</response>\n"},
        {"null array element doubled and empty", R"({"data": [null]})",
         "<response>\n  <data>\n<data>\n</data>\n  </data>\n</response>\n"},
        // Lists of plain values: one simple element each, in array order.
        {"array of texts", R"({"code": 0, "data": ["/api/", "/index/", "/index/api/getApiList"]})",
         "<response>\n  <code>0</code>\n  <data>/api/</data>\n  <data>/index/</data>\n"
         "  <data>/index/api/getApiList</data>\n</response>\n"},
        {"array of numbers and booleans", R"({"v": [1, 2.5, true, false]})",
         "<response>\n  <v>1</v>\n  <v>2.5</v>\n  <v>true</v>\n  <v>false</v>\n</response>\n"},
        {"mixed array", R"({"v": ["a", {"k": "b"}]})",
         "<response>\n  <v>a</v>\n  <v>\n<v>\n  <k>b</k>\n</v>\n  </v>\n</response>\n"},
        {"file list inside an object", R"({"data": {"paths": ["a.mp4", "b.mp4"], "rootPath": "/r/"}})",
         "<response>\n  <data>\n<data>\n  <paths>a.mp4</paths>\n  <paths>b.mp4</paths>\n"
         "  <rootPath>/r/</rootPath>\n</data>\n  </data>\n</response>\n"},
        {"member names written as they are", R"({"a b": "1", "<x": "2"})",
         "<response>\n  <<x>2</<x>\n  <a b>1</a b>\n</response>\n"},
        {"quotes and UTF-8 unchanged", R"({"msg": "miss param:\"secret\" 该接口只支持json格式的请求 '"})",
         "<response>\n  <msg>miss param:\"secret\" 该接口只支持json格式的请求 '</msg>\n</response>\n"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(jsonToXml(parse(c.json), "response"), c.xml) << c.name;
    }
    // Built by hand instead of parsed, with the root named like the member: the root, the member's
    // element and the nested document give three data elements inside one another.
    Json::Value data;
    data["FlvUrl"] = "http://10.0.0.2:80/live/2.live.flv";
    Json::Value reply;
    reply["data"] = data;
    EXPECT_EQ(jsonToXml(reply, "data"),
              "<data>\n  <data>\n<data>\n  <FlvUrl>http://10.0.0.2:80/live/2.live.flv</FlvUrl>\n</data>\n  "
              "</data>\n</data>\n");
}

// References written by handlers stay; anything else that would be markup is escaped.
TEST(JsonToXml, TextEscaping) {
    // An ampersand is kept when a complete reference follows, up to its semicolon, and escaped
    // otherwise. In the double ampersand row the first is followed by another ampersand and gets
    // escaped, while the second begins a full reference and is kept, so the output holds two
    // references.
    const XmlCase cases[] = {
        {"plain", "abc", "abc"},
        {"angle brackets", "<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"closing the element", "x</msg><Result>1</Result><msg>",
         "x&lt;/msg&gt;&lt;Result&gt;1&lt;/Result&gt;&lt;msg&gt;"},
        {"bare ampersand", "a&b", "a&amp;b"},
        {"ampersand at the end", "a&", "a&amp;"},
        {"handler's &amp; stays", "url?a=1&amp;b=2", "url?a=1&amp;b=2"},
        {"named references", "&lt;&gt;&quot;&apos;&amp;", "&lt;&gt;&quot;&apos;&amp;"},
        {"decimal reference", "&#38;", "&#38;"},
        {"hex reference", "&#x26;&#x1F600;", "&#x26;&#x1F600;"},
        {"not a reference: no digits", "&#;", "&amp;#;"},
        {"not a reference: bad hex", "&#xZ;", "&amp;#xZ;"},
        {"not a reference: upper X", "&#X26;", "&amp;#X26;"},
        {"not a reference: no semicolon", "&amp", "&amp;amp"},
        {"not a reference: blank inside", "& amp;", "&amp; amp;"},
        {"not a reference: digit first", "&1a;", "&amp;1a;"},
        {"query of a URL", "http://h/x?a=1&b=2", "http://h/x?a=1&amp;b=2"},
        {"double ampersand", "&&amp;", "&amp;&amp;"},
    };
    for (const auto &c : cases) {
        Json::Value v;
        // The text is assigned as it is, not parsed, so the quotes and ampersands in the table
        // reach the writer unchanged.
        v["msg"] = c.json;
        EXPECT_EQ(jsonToXml(v, "response"), std::string("<response>\n  <msg>") + c.xml + "</msg>\n</response>\n")
            << c.name;
    }
    // Array texts are escaped too.
    Json::Value v;
    // Appending to the null member turns it into an array.
    v["data"].append("a<b");
    EXPECT_EQ(jsonToXml(v, "r"), "<r>\n  <data>a&lt;b</data>\n</r>\n");
}

TEST(JsonToXml, ValuesWithoutMembersThrow) {
    // Member names can be listed for objects and null only, so a text as the root throws.
    EXPECT_THROW(jsonToXml(Json::Value("text"), "response"), Json::LogicError);
    EXPECT_THROW(jsonToXml(Json::Value(Json::arrayValue), "response"), Json::LogicError);
    // An inner array is neither a plain value nor an object, so writing it as a nested document
    // fails just like an array at the root; a null entry passes because it counts as having no
    // members.
    EXPECT_THROW(jsonToXml(parse(R"({"a": [[1, 2]]})"), "response"), Json::LogicError);
}
