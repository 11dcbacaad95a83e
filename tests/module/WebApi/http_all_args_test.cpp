// Request arguments of the HTTP API: the three variants, body -> query -> header look-up, the
// warning lines, self-contained copies, and the API's exceptions.
#include "src/WebApi/HttpAllArgs.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "toolkit/Util/logger.h"

using mediakit::Parser;

namespace {

// Records what reaches the toolkit logger while a test runs.
class RecordingChannel : public toolkit::LogChannel {
public:
    // Copies the text out of the log context, so a test can compare records after the logger has
    // finished with them.
    struct Record {
        toolkit::LogLevel level;
        std::string file;
        std::string function;
        std::string text;
    };
    RecordingChannel() : LogChannel("args_test_recorder") {}
    void write(const toolkit::Logger &, const toolkit::LogContextPtr &ctx) override {
        std::lock_guard<std::mutex> lk(_mtx);
        _records.push_back({ctx->_level, ctx->shortFile(), ctx->_function, ctx->str()});
    }
    std::vector<Record> records() {
        std::lock_guard<std::mutex> lk(_mtx);
        return _records;
    }

private:
    std::mutex _mtx;
    std::vector<Record> _records;
};

class HttpArgs : public ::testing::Test {
protected:
    void SetUp() override {
        _log = std::make_shared<RecordingChannel>();
        // With no asynchronous writer set, the logger passes each record to its channels in the
        // calling thread, so a test can read warnings() right after the call without waiting.
        toolkit::Logger::Instance().setWriter(nullptr);
        toolkit::Logger::Instance().add(_log);
    }
    // The logger is shared by the whole process, so a recorder left in it would go on collecting
    // during later tests.
    void TearDown() override { toolkit::Logger::Instance().del(_log->name()); }

    // A request as the HTTP session hands it over.
    static Parser request(const std::string &target, const std::string &contentType, const std::string &body,
                          const std::string &extraHeaders = "") {
        std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (!contentType.empty()) {
            head += "Content-Type: " + contentType + "\r\n";
        }
        // Each extra header has to bring its own line end; the one added here is the empty line
        // that closes the head.
        head += extraHeaders + "\r\n";
        Parser p;
        // EXPECT is used because the ASSERT macros return without a value, which a function
        // returning a Parser can't do.
        EXPECT_EQ(p.parseRequest(head), mediakit::HttpError::None);
        // The head states no Content-Length, so the body is set on the parser separately after the
        // head has been parsed.
        p.setContent(body);
        return p;
    }

    std::vector<RecordingChannel::Record> warnings() {
        std::vector<RecordingChannel::Record> out;
        for (auto &r : _log->records()) {
            if (r.level == toolkit::LWarn) {
                out.push_back(r);
            }
        }
        return out;
    }

    std::shared_ptr<RecordingChannel> _log;
};

} // namespace

TEST_F(HttpArgs, FormBodyUnderTheQuery) {
    Parser p = request("/index/api/x?app=c", "application/x-www-form-urlencoded", "vhost=a&app=b");
    ArgsMap args = getAllArgs<ArgsMap>(p);
    // The object refers to the parser and the map instead of copying them, so both stay in named
    // variables that outlive it.
    HttpAllArgs<ArgsMap> all(p, args);
    EXPECT_EQ(all["app"], "c");
    EXPECT_EQ(all["vhost"], "a");
    EXPECT_EQ(all["APP"], "c"); // names compare case-insensitively
    // The body's app and the query's app share one entry, and the query's value won: vhost and app
    // make two.
    EXPECT_EQ(args.size(), 2u);
    EXPECT_TRUE(warnings().empty());
}

TEST_F(HttpArgs, FormValuesAreDecodedNamesAreNot) {
    Parser p = request("/x", "application/x-www-form-urlencoded; charset=UTF-8",
                       "url=rtmp%3A%2F%2F127.0.0.1%2Flive%2F1+2&a%20b=1&empty=&flag&App=first&app=second");
    ArgsMap allArgs = getAllArgs<ArgsMap>(p);
    HttpAllArgs<ArgsMap> all(p, allArgs);
    // %3A turns into a colon, %2F into a slash and the plus sign into a blank.
    EXPECT_EQ(all["url"], "rtmp://127.0.0.1/live/1 2");
    // The name is kept as sent, so the lookup works with the raw spelling and the decoded one
    // below finds nothing.
    EXPECT_EQ(all["a%20b"], "1");
    EXPECT_EQ(all["a b"], "");
    EXPECT_EQ(all["empty"], "");
    // A name without an equals sign still gets an entry; count() is needed because the lookup
    // gives an empty text for absent names too.
    EXPECT_TRUE(all.getArgs().count("flag"));
    EXPECT_EQ(all["app"], "first"); // the first of repeated names
}

TEST_F(HttpArgs, JsonBodyOnAMapRoute) {
    Parser p = request("/index/api/x?extra=q", "application/json",
                       R"({"stream": "s", "n": 5, "on": true, "off": null, "f": 1.25})");
    ArgsMap allArgs = getAllArgs<ArgsMap>(p);
    HttpAllArgs<ArgsMap> all(p, allArgs);
    EXPECT_EQ(all["stream"], "s");
    EXPECT_EQ(all["n"], "5");
    // The map stores text, so as() converts the stored 5 back to a number on demand.
    EXPECT_EQ(all["n"].as<int>(), 5);
    EXPECT_EQ(all["on"], "true");
    EXPECT_TRUE(all["on"].as<bool>());
    EXPECT_EQ(all["off"], "");
    EXPECT_FLOAT_EQ(all["f"].as<float>(), 1.25f);
    EXPECT_EQ(all["extra"], "q");
    EXPECT_TRUE(warnings().empty());
}

TEST_F(HttpArgs, BadJsonBodyOnAMapRouteIsLoggedAndTheQueryStillCounts) {
    struct Case {
        const char *name;
        const char *body;
        std::vector<std::string> stored; // body members that made it in
    };
    const std::vector<Case> cases = {
        {"does not parse", R"({"a": "1", )", {}},
        {"empty body", "", {}},
        {"not an object", R"(["a", "b"])", {}},
        // Members come in name order; the object member ends the walk, "a" stays, "c" is lost.
        {"member that is no text", R"({"c": "3", "b": {"x": 1}, "a": "1"})", {"a"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Run by hand to swap in an empty recorder, since otherwise the second case would already
        // see two warnings.
        TearDown();
        SetUp();
        Parser p = request("/index/api/x?key=k", "application/json", c.body);
        ArgsMap args = getAllArgs<ArgsMap>(p);
        HttpAllArgs<ArgsMap> all(p, args);
        EXPECT_EQ(all["key"], "k");
        // The extra one is key from the query: the last case stores a and key, which makes two.
        EXPECT_EQ(args.size(), c.stored.size() + 1);
        for (const auto &name : c.stored) {
            EXPECT_EQ(args.count(name), 1u) << name;
        }
        auto w = warnings();
        // ASSERT stops here on an empty list, because the lines below read w[0].
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(w[0].function, "getAllArgs");
        EXPECT_EQ(w[0].file, "src/WebApi");
        EXPECT_FALSE(w[0].text.empty());
    }
}

TEST_F(HttpArgs, OtherContentTypesIgnoreTheBody) {
    Parser p = request("/index/api/x?app=c", "text/plain", "vhost=a&app=b");
    ArgsMap allArgs = getAllArgs<ArgsMap>(p);
    HttpAllArgs<ArgsMap> all(p, allArgs);
    EXPECT_EQ(all["app"], "c");
    EXPECT_EQ(all["vhost"], "");
    EXPECT_TRUE(all.getArgs().count("app"));
    EXPECT_EQ(all.getArgs().size(), 1u);
    auto w = warnings();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].text, "invalid Content-Type:text/plain");
    EXPECT_EQ(w[0].function, "getAllArgs");
    EXPECT_EQ(w[0].file, "src/WebApi");

    // No content type at all: nothing to warn about.
    TearDown();
    SetUp();
    // An empty type makes request() leave the header out altogether.
    Parser q = request("/index/api/x?app=c", "", "vhost=a");
    ArgsMap noneArgs = getAllArgs<ArgsMap>(q);
    HttpAllArgs<ArgsMap> none(q, noneArgs);
    EXPECT_EQ(none["vhost"], "");
    EXPECT_TRUE(warnings().empty());
}

TEST_F(HttpArgs, LookupFallsThroughToQueryThenHeaders) {
    Parser p = request("/index/api/x?secret=&only_query=q&both=fromQuery", "application/x-www-form-urlencoded",
                       "body=b&both=fromBody&blank=", "secret: fromHeader\r\nX-Extra: h\r\nblank: headerBlank\r\n");
    ArgsMap args = getAllArgs<ArgsMap>(p);
    HttpAllArgs<ArgsMap> all(p, args);
    EXPECT_EQ(all["body"], "b");
    EXPECT_EQ(all["only_query"], "q");
    EXPECT_EQ(all["both"], "fromQuery");    // the query replaced the body's value
    EXPECT_EQ(all["secret"], "fromHeader"); // empty in the query: the header counts
    EXPECT_EQ(all["x-extra"], "h");         // header names compare case-insensitively
    EXPECT_EQ(all["blank"], "headerBlank"); // empty in the body: the header counts
    EXPECT_EQ(all["absent"], "");

    // A name passes when the lookup gives a non-empty value from any source: secret counts here
    // through its header.
    EXPECT_TRUE(checkArgs(all, "body", "only_query", "secret"));
    EXPECT_FALSE(checkArgs(all, "body", "absent"));

    Parser e = request("/x?v=", "application/x-www-form-urlencoded", "v=", "v: \r\n");
    ArgsMap emptyArgs = getAllArgs<ArgsMap>(e);
    HttpAllArgs<ArgsMap> empty(e, emptyArgs);
    EXPECT_FALSE(checkArgs(empty, "v")); // empty everywhere reads like absent
}

TEST_F(HttpArgs, JsonVariant) {
    // Refused before any handler sees it.
    for (const char *type : {"text/plain", "", "application/x-www-form-urlencoded", "application/jso"}) {
        // The body is valid JSON in every round, so the header alone decides; the last type shows
        // that a near match isn't enough.
        SCOPED_TRACE(type);
        Parser p = request("/index/hook/on_publish", type, R"({"app": "live"})");
        try {
            // The exception has to come out of the extraction itself, before an HttpAllArgs exists
            // that a handler could be given.
            getAllArgs<ArgsJson>(p);
            ADD_FAILURE() << "accepted";
        } catch (const InvalidArgsException &ex) {
            EXPECT_STREQ(ex.what(), "该接口只支持json格式的请求");
            EXPECT_EQ(ex.code(), API::InvalidArgs);
        }
    }

    // The JSON type may be followed by a parameter or stand behind another type and is still
    // accepted.
    for (const char *type : {"application/json", "application/json; charset=utf-8", "text/x; application/json"}) {
        SCOPED_TRACE(type);
        Parser p = request("/index/hook/on_publish?q=1", type, R"({"app": "live", "n": 3, /* c */ "o": {"k": 1}})");
        ArgsJson body = getAllArgs<ArgsJson>(p);
        HttpAllArgs<ArgsJson> all(p, body);
        EXPECT_EQ(all["app"], "live");
        EXPECT_EQ(all["n"], "3");
        EXPECT_EQ(all["q"], "1");
        // Nested members are not flattened; a handler reaches them through the JSON tree.
        EXPECT_EQ(all.getArgs()["o"]["k"].asInt(), 1);
    }

    // A body that does not parse, or is no object, is not an error: look-ups go to query and headers.
    for (const char *body : {R"({"app": )", "[1, 2]", "7", ""}) {
        SCOPED_TRACE(body);
        Parser p = request("/index/hook/on_play?app=q", "application/json", body, "stream: h\r\n");
        // Declared outside the macro because the lookup object below keeps referring to it.
        ArgsJson parsed;
        ASSERT_NO_THROW(parsed = getAllArgs<ArgsJson>(p));
        HttpAllArgs<ArgsJson> all(p, parsed);
        EXPECT_EQ(all["app"], "q");
        EXPECT_EQ(all["stream"], "h");
        // For the body [1, 2] a numeric name must not be taken as an array index.
        EXPECT_EQ(all["0"], "");
    }
}

TEST_F(HttpArgs, TextVariant) {
    Parser p = request("/x?stream=q", "text/plain", "stream=body", "app: h\r\n");
    ArgsString body = getAllArgs<ArgsString>(p);
    EXPECT_EQ(body, "stream=body");
    HttpAllArgs<ArgsString> all(p, body);
    EXPECT_EQ(all.getArgs(), "stream=body");
    EXPECT_EQ(all["stream"], "q"); // the body is never looked into
    EXPECT_EQ(all["app"], "h");
    // The same type draws a warning on a map route, but here text is what the route takes.
    EXPECT_TRUE(warnings().empty());
}

// A deferred handler keeps its copy after the dispatch's request and arguments are gone.
TEST_F(HttpArgs, CopiesAreSelfContained) {
    // Held on the heap so that the test can destroy the originals before the copies are used.
    std::unique_ptr<Parser> p(
        new Parser(request("/x?app=live", "application/x-www-form-urlencoded", "stream=s", "vhost: v\r\n")));
    std::unique_ptr<ArgsMap> args(new ArgsMap(getAllArgs<ArgsMap>(*p)));
    std::unique_ptr<HttpAllArgs<ArgsMap>> dispatch(new HttpAllArgs<ArgsMap>(*p, *args));
    EXPECT_FALSE(dispatch->ownsData());

    HttpAllArgs<ArgsMap> kept(*dispatch);
    // The source of the move only refers to its data, so the moved object has to make its own
    // copy; taking over the references would leave it dangling after the resets below.
    HttpAllArgs<ArgsMap> moved(std::move(*dispatch));
    EXPECT_TRUE(kept.ownsData());
    EXPECT_TRUE(moved.ownsData());
    dispatch.reset();
    args.reset();
    p.reset();

    HttpAllArgs<ArgsMap> copyOfCopy = kept;
    std::string seen;
    // The lambda is not mutable, so its copy is const and the lookups run through the const
    // operator.
    std::thread later([copyOfCopy, &seen] {
        seen = copyOfCopy["app"] + "/" + copyOfCopy["stream"] + "/" + copyOfCopy["vhost"] + " " +
               copyOfCopy.getParser().url();
    });
    later.join();
    EXPECT_EQ(seen, "live/s/v /x");
    EXPECT_EQ(moved["stream"], "s");

    // Assignment replaces what an object refers to.
    Parser other = request("/y?app=other", "", "");
    ArgsMap none;
    HttpAllArgs<ArgsMap> referring(other, none);
    kept = referring;
    EXPECT_EQ(kept["app"], "other");
    EXPECT_TRUE(kept.ownsData());

    // The body is a JSON text, not an object, so the lookup has to pass over it and find a in the
    // query.
    auto owned = HttpAllArgs<ArgsJson>::owning(request("/z?a=1", "", ""), Json::Value("x"));
    EXPECT_TRUE(owned.ownsData());
    EXPECT_EQ(owned["a"], "1");
}

TEST_F(HttpArgs, MissingArgumentTextsAndExceptions) {
    EXPECT_EQ(missParamText({"key"}), "miss param:\"key\"");
    EXPECT_EQ(missParamText({"schema", "vhost", "app", "stream"}),
              "miss param:\"schema\",\"vhost\",\"app\",\"stream\"");
    EXPECT_EQ(missParamText({"vhost", "app", "stream"}, ", "), "miss param:\"vhost\", \"app\", \"stream\"");

    try {
        throw InvalidArgsException(missParamText({"secret"}));
    } catch (const ApiRetException &ex) {
        EXPECT_EQ(ex.code(), -300);
        EXPECT_STREQ(ex.what(), "miss param:\"secret\"");
    }
    try {
        // Caught as a standard exception, the object still gives up its API code through the cast.
        throw ApiRetException("can not find the stream", API::NotFound);
    } catch (const std::runtime_error &ex) {
        EXPECT_STREQ(ex.what(), "can not find the stream");
        auto *api = dynamic_cast<const ApiRetException *>(&ex);
        ASSERT_NE(api, nullptr);
        EXPECT_EQ(api->code(), -500);
    }
    EXPECT_EQ(API::Success, 0);
    EXPECT_EQ(API::OtherFailed, -1);
}
