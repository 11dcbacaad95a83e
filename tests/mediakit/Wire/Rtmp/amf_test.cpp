/*
 * Checks the AMF0 and AMF3 codec against hand-written wire bytes. A shared table of AMF0 values is
 * encoded, decoded and then cut at successive lengths, which separates three decoder outcomes:
 * done, needs more bytes, and failed. Later tests feed malformed, deeply nested and oversized
 * input and expect the limits to stop it. The AMF3 tests enter that format either through the 0x11
 * marker inside AMF0 or by starting the decoder in version 3, and build the reference tables by
 * hand. The last test joins both formats in one RTMP message body.
 */
#include "mediakit/Wire/Rtmp/amf.h"
#include "tests/support/bytes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace mediakit;

namespace {

using testsupport::bytes;

// Members keep the order of the list, which matters because the encoded bytes are compared
// exactly. Passing AMF_ECMA_ARRAY builds the other keyed type from the same kind of list.
AMFValue object(std::initializer_list<std::pair<const char *, AMFValue>> members, AMFType type = AMF_OBJECT) {
    AMFValue v(type);
    for (auto &m : members) v.set(m.first, m.second);
    return v;
}

AMFValue array(std::initializer_list<AMFValue> items) {
    AMFValue v(AMF_STRICT_ARRAY);
    for (auto &i : items) v.add(i);
    return v;
}

// The wire string must be the one exact encoding of the value, since the table is used in both
// directions. A form that the decoder merely tolerates belongs in a test of its own.
struct Amf0Case {
    const char *name;
    AMFValue value;
    std::string wire;
};

// Each case is checked both ways: encoding gives exactly the wire bytes, decoding them gives the value.
const std::vector<Amf0Case> &amf0Cases() {
    // Numbers are big-endian doubles, so 1.5 is 3F F8 and six zero bytes, and the integer 3
    // becomes 40 08. A date adds a signed 16-bit field: -60 is FF C4. Objects and ECMA arrays
    // close with 00 00 09, while a strict array relies on its count and has no end marker.
    static const std::vector<Amf0Case> cases = {
        {"number", AMFValue(1.5), bytes({0x00, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0})},
        {"integer as number", AMFValue(3), bytes({0x00, 0x40, 0x08, 0, 0, 0, 0, 0, 0})},
        {"negative", AMFValue(-2.0), bytes({0x00, 0xC0, 0x00, 0, 0, 0, 0, 0, 0})},
        {"true", AMFValue(true), bytes({0x01, 0x01})},
        {"false", AMFValue(false), bytes({0x01, 0x00})},
        {"string", AMFValue("abc"), bytes({0x02, 0x00, 0x03, 'a', 'b', 'c'})},
        {"empty string", AMFValue(""), bytes({0x02, 0x00, 0x00})},
        {"null", AMFValue(AMF_NULL), bytes({0x05})},
        {"undefined", AMFValue(AMF_UNDEFINED), bytes({0x06})},
        {"date", AMFValue::makeDate(1.0, -60), bytes({0x0B, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0xFF, 0xC4})},
        {"object", object({{"a", AMFValue(true)}, {"bc", AMFValue(AMF_NULL)}}),
         bytes({0x03, 0x00, 0x01, 'a', 0x01, 0x01, 0x00, 0x02, 'b', 'c', 0x05, 0x00, 0x00, 0x09})},
        {"empty object", AMFValue(AMF_OBJECT), bytes({0x03, 0x00, 0x00, 0x09})},
        {"ecma array", object({{"x", AMFValue("y")}}, AMF_ECMA_ARRAY),
         bytes({0x08, 0, 0, 0, 1, 0x00, 0x01, 'x', 0x02, 0x00, 0x01, 'y', 0x00, 0x00, 0x09})},
        {"strict array", array({AMFValue(true), AMFValue(AMF_UNDEFINED)}), bytes({0x0A, 0, 0, 0, 2, 0x01, 0x01, 0x06})},
        {"nested", object({{"o", object({{"k", array({AMFValue(false)})}})}}),
         bytes({0x03, 0x00, 0x01, 'o',  0x03, 0x00, 0x01, 'k',  0x0A, 0,   0,
                0,    1,    0x01, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x09})},
        // An empty key followed by something other than the end marker is a member, not the end.
        {"empty key member", object({{"", AMFValue(true)}}), bytes({0x03, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x09})},
    };
    return cases;
}

} // namespace

TEST(Amf0, EncodesAndDecodesTable) {
    for (auto &c : amf0Cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(amf0Encode(c.value), c.wire);
        AMFValue decoded;
        auto r = amf0Decode(c.wire.data(), c.wire.size(), decoded);
        // Fatal, because the checks below mean nothing without a complete value. The ternary keeps
        // a null error pointer out of the stream.
        ASSERT_TRUE(r.done()) << (r.error ? r.error : "");
        EXPECT_EQ(r.used, c.wire.size());
        EXPECT_EQ(decoded, c.value) << decoded.toString();
    }
}

TEST(Amf0, EveryProperPrefixIsTruncatedNotAnError) {
    for (auto &c : amf0Cases()) {
        SCOPED_TRACE(c.name);
        // Starts at 0, so an empty buffer must also ask for more. The ECMA array row is 15 bytes
        // long, so its one skipped prefix is 12; prefixes 13 and 14, which cut into the end
        // marker, are still expected to be truncated.
        for (size_t n = 0; n < c.wire.size(); ++n) {
            // An ECMA array cut right before its end marker is accepted (see EcmaArrayWithoutEndMarker).
            if (c.value.type() == AMF_ECMA_ARRAY && n == c.wire.size() - 3) continue;
            AMFValue v;
            auto r = amf0Decode(c.wire.data(), n, v);
            EXPECT_TRUE(r.needMore()) << "prefix " << n;
            // Nothing may be reported as consumed on a short read, so a caller can retry from the
            // same position with more bytes.
            EXPECT_EQ(r.used, 0u);
        }
    }
}

TEST(Amf0, LongStringAndLongKey) {
    // 70000 is above 65535, the most a 16-bit length can express, so the encoder has to switch to
    // the long string form.
    std::string big(70000, 'x');
    std::string wire = amf0Encode(AMFValue(big));
    ASSERT_EQ(uint8_t(wire[0]), 0x0C);
    // The long form spends one marker byte and a four-byte length before the text: 5 + 70000 =
    // 70005.
    ASSERT_EQ(wire.size(), 5 + big.size());
    AMFValue v;
    ASSERT_TRUE(amf0Decode(wire.data(), wire.size(), v).done());
    EXPECT_EQ(v.asString(), big);

    // A key AMF0 cannot carry is cut to 65535 bytes rather than corrupting the stream.
    AMFValue o;
    // Object keys have a 16-bit length and no long form, unlike string values.
    o.set(big, AMFValue(1));
    wire = amf0Encode(o);
    ASSERT_TRUE(amf0Decode(wire.data(), wire.size(), v).done());
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v.key(0), big.substr(0, 0xFFFF));
    EXPECT_EQ(v.at(0).asNumber(), 1);
}

TEST(Amf0, DecoderReadsSequenceOfValuesAsInACommand) {
    AMFEncoder enc;
    AMFValue info(AMF_OBJECT);
    info.set("app", "live").set("tcUrl", "rtmp://127.0.0.1/live");
    // The operands mimic a connect command: name, transaction number, info object, null. The int 1
    // goes out as a double because AMF0 has no integer type.
    enc << "connect" << 1 << info << nullptr;
    enc.writeUndefined();
    std::string wire = enc.take();

    AMFDecoder dec(wire);
    AMFValue v;
    ASSERT_TRUE(dec.next(v));
    EXPECT_EQ(v.asString(), "connect");
    ASSERT_TRUE(dec.next(v));
    EXPECT_EQ(v.asNumber(), 1);
    ASSERT_TRUE(dec.next(v));
    EXPECT_EQ(v["app"].asString(), "live");
    EXPECT_EQ(v["tcUrl"].asString(), "rtmp://127.0.0.1/live");
    // Looking up an absent member yields a null-like value instead of failing, so optional fields
    // can be read without calling has() first.
    EXPECT_TRUE(v["missing"].isNull());
    ASSERT_TRUE(dec.next(v));
    EXPECT_EQ(v.type(), AMF_NULL);
    ASSERT_TRUE(dec.next(v));
    EXPECT_EQ(v.type(), AMF_UNDEFINED);
    EXPECT_TRUE(dec.eof());
    // next() also returns false at a regular end, so eof() and error() are what tell a finished
    // sequence from a broken one.
    EXPECT_FALSE(dec.next(v));
}

TEST(Amf0, LiteralsKeepTheirTypeInTheEncoder) {
    // A literal 0 is also a null pointer constant: it must still be written as a number.
    AMFEncoder enc;
    enc << "onStatus" << 0 << nullptr << 0u << 0L << 2.5f << false << 0.0;
    // One entry per operand above, in the same order. The false must stay a boolean, although it
    // would convert to a number just as readily.
    std::vector<AMFType> want = {AMF_STRING, AMF_NUMBER, AMF_NULL,    AMF_NUMBER,
                                 AMF_NUMBER, AMF_NUMBER, AMF_BOOLEAN, AMF_NUMBER};
    AMFDecoder dec(enc.data());
    AMFValue v;
    for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_TRUE(dec.next(v)) << i;
        EXPECT_EQ(v.type(), want[i]) << "value " << i;
    }
    EXPECT_TRUE(dec.eof());
}

TEST(Amf0, TypedObjectKeepsMembersAndUnsupportedIsUndefined) {
    std::string typed =
        bytes({0x10, 0x00, 0x02, 'C', 'l', 0x00, 0x01, 'n', 0x00, 0x40, 0x00, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x09});
    AMFValue v;
    ASSERT_TRUE(amf0Decode(typed.data(), typed.size(), v).done());
    // The class name "Cl" is read past and the result is a plain object, so callers need no
    // separate case for typed objects.
    EXPECT_EQ(v.type(), AMF_OBJECT);
    EXPECT_EQ(v["n"].asNumber(), 2);

    std::string unsupported = bytes({0x0D});
    // The unsupported marker has no payload, so one byte is a complete value.
    ASSERT_TRUE(amf0Decode(unsupported.data(), 1, v).done());
    EXPECT_EQ(v.type(), AMF_UNDEFINED);
}

TEST(Amf0, EcmaArrayWithoutEndMarkerAtMessageEnd) {
    // Seen from some encoders' onMetaData: the declared members, then the message ends.
    std::string wire = bytes({0x08, 0, 0, 0, 1, 0x00, 0x01, 'w', 0x00, 0x40, 0x00, 0, 0, 0, 0, 0, 0});
    AMFValue v;
    auto r = amf0Decode(wire.data(), wire.size(), v);
    // The declared count decides this: one member was promised and one was read. The prefix test
    // covers the opposite case, a cut straight after the header with 0 of 1 members read, which
    // still asks for more.
    ASSERT_TRUE(r.done());
    EXPECT_EQ(v["w"].asNumber(), 2);
}

TEST(Amf0, RejectsMalformedInput) {
    // The flag separates input that more bytes could complete from input that must be refused at
    // once. A length of 0xFFFFFFFF belongs to the second group, as asking for more would make a
    // caller wait for about 4 GB. An array that declares 3 items and holds 1 is merely short.
    struct Bad {
        const char *name;
        std::string wire;
        bool truncated; // true: kNeedMore, false: kError
    } cases[] = {
        {"unknown marker", bytes({0x42}), false},
        {"movieclip", bytes({0x04}), false},
        {"recordset", bytes({0x0E}), false},
        {"reference", bytes({0x07, 0x00, 0x00}), false},
        {"object end at top", bytes({0x09}), false},
        {"bad marker inside object", bytes({0x03, 0x00, 0x01, 'a', 0x33}), false},
        {"huge long string", bytes({0x0C, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}), false},
        {"huge strict array", bytes({0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0x05}), false},
        {"strict array shorter than declared", bytes({0x0A, 0x00, 0x00, 0x00, 0x03, 0x05}), true},
        {"string shorter than declared", bytes({0x02, 0x00, 0x09, 'a'}), true},
        {"object without end", bytes({0x03, 0x00, 0x01, 'a', 0x05}), true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        AMFValue v;
        auto r = amf0Decode(c.wire.data(), c.wire.size(), v);
        if (c.truncated) {
            EXPECT_TRUE(r.needMore());
        } else {
            EXPECT_TRUE(r.failed());
            EXPECT_NE(r.error, nullptr);
        }
    }
}

TEST(Amf0, NestingBombFailsCleanly) {
    // 100000 nested objects: a recursive decoder without a bound would overflow the stack.
    std::string wire;
    for (int i = 0; i < 100000; ++i) wire += bytes({0x03, 0x00, 0x01, 'a'});
    AMFValue v;
    auto r = amf0Decode(wire.data(), wire.size(), v);
    ASSERT_TRUE(r.failed());
    // The input also lacks its end markers, so comparing the text proves that the depth limit
    // stopped the decoder and not the end of the data.
    EXPECT_STREQ(r.error, "AMF nesting too deep");

    // Strict arrays and ECMA arrays count too, and exactly the limit is accepted.
    AMFLimits limits;
    limits.max_depth = 4;
    std::string ok, deep;
    // Four arrays of one item each reach the limit of 4 exactly. The null placed inside them is a
    // scalar and adds no level.
    for (int i = 0; i < 4; ++i) ok += bytes({0x0A, 0, 0, 0, 1});
    ok += bytes({0x05});
    ASSERT_TRUE(amf0Decode(ok.data(), ok.size(), v, limits).done());
    // Five levels exceed the limit. The data ends after the fifth key, yet the result must be a
    // failure and not a request for more bytes.
    for (int i = 0; i < 5; ++i) deep += bytes({0x08, 0, 0, 0, 1, 0x00, 0x01, 'k'});
    EXPECT_TRUE(amf0Decode(deep.data(), deep.size(), v, limits).failed());
}

TEST(Amf0, NodeAndByteBudgets) {
    AMFLimits limits;
    limits.max_nodes = 100;
    std::string wire = bytes({0x0A, 0, 0, 0, 200});
    wire.append(200, char(0x05));
    AMFValue v;
    EXPECT_TRUE(amf0Decode(wire.data(), wire.size(), v, limits).failed());

    // The budget spans all values of one decoder: many small values add up.
    std::string many(150, char(0x05));
    AMFDecoder dec(many.data(), many.size(), 0, limits);
    size_t decoded = 0;
    while (dec.next(v)) ++decoded;
    // Each null costs one node, so 100 of the 150 values decode and the next one is refused.
    EXPECT_EQ(decoded, 100u);
    EXPECT_STREQ(dec.error(), "too many AMF values");

    // Restores the default node budget, so that the byte budget alone is under test: 11 characters
    // against 10 bytes.
    limits = AMFLimits();
    limits.max_bytes = 10;
    std::string text = amf0Encode(AMFValue(std::string(11, 'z')));
    EXPECT_TRUE(amf0Decode(text.data(), text.size(), v, limits).failed());
}

TEST(AmfValue, LookupAndConversions) {
    AMFValue o;
    // The first set() turns the default value into an object. The second "n" overwrites 2.9 in
    // place, so the key stays at index 0.
    o.set("n", 2.9).set("s", "t").set("b", true).set("n", 7);
    EXPECT_EQ(o.type(), AMF_OBJECT);
    ASSERT_EQ(o.size(), 3u); // set() replaces the existing member
    EXPECT_EQ(o["n"].asInteger(), 7);
    EXPECT_EQ(o.key(0), "n");
    EXPECT_TRUE(o.has("s"));
    EXPECT_FALSE(o.has("x"));
    // Reading a member as the wrong type gives that type's zero value: the text "t" reads as 0,
    // and the number 7 as an empty string, not "7".
    EXPECT_EQ(o["s"].asNumber(), 0);
    EXPECT_EQ(o["n"].asString(), "");
    EXPECT_TRUE(o["b"].asBoolean());
    EXPECT_TRUE(o.at(99).isNull());
    // Indexing into a string gives undefined, so chained lookups on unexpected input need no type
    // check at each step.
    EXPECT_EQ(o["s"]["deeper"].type(), AMF_UNDEFINED);

    // NaN and out-of-range numbers from the wire must not be converted blindly.
    EXPECT_EQ(AMFValue(std::nan("")).asInteger(), 0);
    EXPECT_EQ(AMFValue(1e300).asInteger(), 0);
    EXPECT_FALSE(AMFValue(std::nan("")).asBoolean());
    EXPECT_EQ(o.toString(), "{\"n\":7,\"s\":\"t\",\"b\":true}");
}

/////////////////////////////////////////////// AMF3 ///////////////////////////////////////////////

TEST(Amf3, ScalarsAndStringsThroughTheSwitchMarker) {
    // AMF3 integers carry seven bits per byte with the top bit meaning "more follows", and a
    // fourth byte gives all eight: 81 48 is 1 * 128 + 72 = 200. The 29-bit result is signed, so 29
    // set bits are -1. Lengths are shifted left with a low bit of 1 for inline data: 07 is a
    // 3-byte string. A byte array comes back as a string value.
    struct Case {
        const char *name;
        std::string wire; // AMF3 bytes after the 0x11 switch marker
        AMFValue expect;
    } cases[] = {
        {"undefined", bytes({0x00}), AMFValue(AMF_UNDEFINED)},
        {"null", bytes({0x01}), AMFValue(AMF_NULL)},
        {"false", bytes({0x02}), AMFValue(false)},
        {"true", bytes({0x03}), AMFValue(true)},
        {"int 5", bytes({0x04, 0x05}), AMFValue(5)},
        {"int 200 (two bytes)", bytes({0x04, 0x81, 0x48}), AMFValue(200)},
        {"int -1 (four bytes)", bytes({0x04, 0xFF, 0xFF, 0xFF, 0xFF}), AMFValue(-1)},
        {"int max", bytes({0x04, 0xBF, 0xFF, 0xFF, 0xFF}), AMFValue(0x0FFFFFFF)},
        {"double", bytes({0x05, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0}), AMFValue(1.5)},
        {"string", bytes({0x06, 0x07, 'a', 'b', 'c'}), AMFValue("abc")},
        {"date", bytes({0x08, 0x01, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}), AMFValue::makeDate(1.0)},
        {"bytearray", bytes({0x0C, 0x05, 0x01, 0x02}), AMFValue(bytes({0x01, 0x02}))},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Some rows contain zero bytes, so the row must stay a std::string with its own length;
        // the marker literal has none and can be joined as it is.
        std::string wire = "\x11" + c.wire;
        AMFValue v;
        auto r = amf0Decode(wire.data(), wire.size(), v);
        ASSERT_TRUE(r.done()) << (r.error ? r.error : "");
        EXPECT_EQ(r.used, wire.size());
        EXPECT_EQ(v, c.expect) << v.toString();
    }
}

TEST(Amf3, ObjectsArraysAndReferences) {
    // dense array [ "ab", ref->"ab" ]
    std::string arr = bytes({0x09, 0x05, 0x01, 0x06, 0x05, 'a', 'b', 0x06, 0x00});
    AMFValue v;
    // The 3 makes the decoder read AMF3 from the first byte, with no 0x11 switch. In the input, 05
    // means two dense items, 01 is the empty key that ends the named part, and 06 00 refers to
    // entry 0 of the string table, "ab".
    AMFDecoder dec(arr, 0, 3);
    ASSERT_TRUE(dec.next(v)) << dec.error();
    EXPECT_EQ(v, array({AMFValue("ab"), AMFValue("ab")}));

    // mixed array: assoc "k"=1 then one dense item true -> ECMA array
    std::string mixed = bytes({0x09, 0x03, 0x03, 'k', 0x04, 0x01, 0x01, 0x03});
    AMFDecoder dec2(mixed, 0, 3);
    ASSERT_TRUE(dec2.next(v)) << dec2.error();
    EXPECT_EQ(v.type(), AMF_ECMA_ARRAY);
    EXPECT_EQ(v["k"].asNumber(), 1);
    // Dense items of a mixed array are stored under their decimal index, so position 0 becomes the
    // key "0".
    EXPECT_EQ(v["0"], AMFValue(true));

    // dynamic anonymous object {a: "x"} followed by a reference to it inside an array.
    std::string obj = bytes({0x09, 0x05, 0x01,                                   // array of 2
                             0x0A, 0x0B, 0x01, 0x03, 'a', 0x06, 0x03, 'x', 0x01, // object, empty class name
                             0x0A, 0x02});                                       // object reference 1
    // 0B marks an inline, dynamic object with no sealed members; its name and value pairs run
    // until the empty key 01. The reference 02 is slot 1 shifted left, because the outer array
    // took slot 0 before its items were read.
    AMFDecoder dec3(obj, 0, 3);
    ASSERT_TRUE(dec3.next(v)) << dec3.error();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v.at(0)["a"].asString(), "x");
    EXPECT_EQ(v.at(1), v.at(0));

    // sealed traits with one member "w", then a second object reusing the traits by reference.
    std::string sealed = bytes({0x09, 0x05, 0x01,                             // array of 2
                                0x0A, 0x13, 0x03, 'C', 0x03, 'w', 0x04, 0x02, // C{w:2}
                                0x0A, 0x01, 0x04, 0x03});                     // traits ref 0, w:3
    // 13 marks inline traits with one sealed member and no dynamic part, so the value follows the
    // names directly and no empty key ends the object. In the second object, 01 means an inline
    // object that uses traits entry 0, and only its value is sent.
    AMFDecoder dec4(sealed, 0, 3);
    ASSERT_TRUE(dec4.next(v)) << dec4.error();
    EXPECT_EQ(v.at(0)["w"].asNumber(), 2);
    EXPECT_EQ(v.at(1)["w"].asNumber(), 3);
}

TEST(Amf3, RejectsBadReferencesAndBombs) {
    // These must fail outright and not ask for more bytes. 06 04 names string 2 while the table is
    // empty, and 0A 05 names traits entry 1 with none defined. FF FF FF FF decodes to an inline
    // length of 268435455, far beyond the input.
    struct Bad {
        const char *name;
        std::string wire;
    } cases[] = {
        {"string ref out of range", bytes({0x06, 0x04})},
        {"object ref out of range", bytes({0x0A, 0x00})},
        {"traits ref out of range", bytes({0x0A, 0x05})},
        {"externalizable", bytes({0x0A, 0x07, 0x01})},
        {"vector", bytes({0x0D, 0x01})},
        {"huge string", bytes({0x06, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"huge dense array", bytes({0x09, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        AMFDecoder dec(c.wire, 0, 3);
        AMFValue v;
        EXPECT_TRUE(dec.decode(v).failed());
    }

    // Reference bomb: an outer array whose item k is [ref(item k-1), ref(item k-1)]: the tree
    // doubles per three bytes of input. The copy budget stops it long before memory runs out.
    const int n = 60;
    // With n = 60 the header is 61 * 2 + 1 = 123 and the largest reference is 120. Both stay below
    // 128 and so fit one byte; a larger n would need multi-byte integers here.
    std::string bomb = bytes({0x09, ((n + 1) << 1) | 1, 0x01}); // outer array (slot 0), no named members
    bomb += bytes({0x09, 0x01, 0x01});                          // item 0: [] (slot 1)
    // Item k occupies slot k + 1, since the outer array and item 0 come first. For k = 1 the
    // reference byte is 2, which is slot 1, item 0. Fully copied, item 60 would hold 2^60 empty
    // arrays.
    for (int k = 1; k <= n; ++k) {
        int ref = k << 1; // reference to slot k, the item just before
        bomb += bytes({0x09, 0x05, 0x01, 0x09, ref, 0x09, ref});
    }
    AMFDecoder dec(bomb, 0, 3);
    AMFValue v;
    auto r = dec.decode(v);
    ASSERT_TRUE(r.failed());
    // Looks for "limit" in the text so that a miscounted reference, which would also fail, cannot
    // pass for the budget.
    EXPECT_NE(std::string(r.error).find("limit"), std::string::npos) << r.error;

    // The same shape a few levels deep is fine.
    std::string small = bytes({0x09, (4 << 1) | 1, 0x01, 0x09, 0x01, 0x01});
    for (int k = 1; k <= 3; ++k) small += bytes({0x09, 0x05, 0x01, 0x09, k << 1, 0x09, k << 1});
    AMFDecoder ok(small, 0, 3);
    ASSERT_TRUE(ok.next(v)) << ok.error();
    // Walks item 3 to item 2, then to item 1, then to item 0, the empty array. Each reference must
    // therefore yield the full content of its target.
    EXPECT_EQ(v.at(3).at(0).at(1).at(0), AMFValue(AMF_STRICT_ARRAY));
}

TEST(Amf3, MessageTypes15And17SkipTheFormatByte) {
    // Type 17 command: 0x00, then AMF0 "play", 0, null, and the stream name switched to AMF3.
    AMFEncoder enc;
    enc << "play" << 0 << nullptr;
    // The zero byte is built by count because a "\0" literal would convert to an empty string. If
    // it were not skipped, it would read as the AMF0 number marker and swallow the start of the
    // command. The 0x11 switches format for the one value after it, where 09 is the inline length
    // 4.
    std::string body = std::string(1, '\0') + enc.data() + bytes({0x11, 0x06, 0x09, 'c', 'a', 'm', '1'});
    std::vector<AMFValue> values;
    const char *err = nullptr;
    ASSERT_TRUE(decodeAmfMessage(body.data(), body.size(), true, values, &err)) << err;
    ASSERT_EQ(values.size(), 4u);
    EXPECT_EQ(values[0].asString(), "play");
    EXPECT_EQ(values[3].asString(), "cam1");

    values.clear();
    // Drops the final "1", leaving three of the four declared characters. A message body is
    // already complete, so what amf0Decode would report as needing more is an error here.
    std::string truncated = body.substr(0, body.size() - 1);
    EXPECT_FALSE(decodeAmfMessage(truncated.data(), truncated.size(), true, values, &err));
    EXPECT_STREQ(err, "truncated");
}
