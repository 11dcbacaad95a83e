// The API framework from inside: the six registration forms with their presets and answers,
// exceptions turned into the XML error reply, the access check on every form, the debug log of
// answers of every size, installing and removing the API, one reload broadcast per configuration
// change, lookups while routes are added, and the registries' clean-up.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "tests/module/api/facade_host.h"
#include "mediakit/Core/config.h"
#include "mediakit/Session/Http/HttpSession.h"
#include "src/WebApi/WebApi.h"
#include "toolkit/Network/TcpServer.h"
#include "toolkit/Poller/EventPollerPool.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/mINI.h"

using namespace toolkit;
using namespace mediakit;
using namespace qxtest;

namespace {

const std::string kSecretValue = "framework-secret-42";

// Records of the toolkit logger, as text, by function name.
class CaptureChannel : public LogChannel {
public:
    CaptureChannel() : LogChannel("framework-capture", LTrace) {}
    void write(const Logger &, const LogContextPtr &ctx) override {
        std::lock_guard<std::mutex> lck(_mtx);
        _records.emplace_back(ctx->_function, ctx->str());
    }
    // Filters by the function name and copies under the lock, because requests are logged from
    // other threads while a test polls.
    std::vector<std::string> texts(const std::string &function) {
        std::lock_guard<std::mutex> lck(_mtx);
        std::vector<std::string> out;
        for (const auto &r : _records) {
            if (r.first == function) {
                out.push_back(r.second);
            }
        }
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> lck(_mtx);
        _records.clear();
    }

private:
    std::mutex _mtx;
    std::vector<std::pair<std::string, std::string>> _records;
};

// What a handler was given, kept for the test thread. The strings are guarded by the mutex; the
// counter is atomic so a test can read it without locking.
struct Seen {
    std::atomic<int> calls{0};
    std::mutex mtx;
    std::string contentType;
    std::string preset;
    std::string arg;
    void record(const StrCaseMap &headerOut, const Json::Value &val, const std::string &a) {
        std::lock_guard<std::mutex> lck(mtx);
        contentType = headerOut.getValue("Content-Type");
        // Turned into text at once, because handlers change val after this call; an untouched null
        // value reads as null and a line end.
        preset = val.toStyledString();
        arg = a;
        // Raised last, so a new count means the fields above are already filled in.
        ++calls;
    }
};

Seen g_map, g_mapAsync, g_json, g_jsonAsync, g_text, g_textAsync, g_managed;

// Answers `reply` through `invoker` a little later, from a poller thread.
void answerLater(const HttpResponseInvokerImp &invoker, const StrCaseMap &headerOut, std::string reply) {
    // Everything is captured by value, since the handler has returned and its arguments may be
    // gone when the task runs 30 ms later.
    EventPollerPool::Instance().getPoller(false)->doDelayTask(30, [invoker, headerOut, reply]() -> uint64_t {
        invoker(200, headerOut, reply);
        // Zero ends the delayed task; another value would run it again after that many
        // milliseconds.
        return 0;
    });
}

void registerTestRoutes() {
    // The argument macros declare the names the bodies use: headerOut, val, allArgs and, in the
    // asynchronous forms, invoker. A synchronous handler fills val and the framework sends it
    // after the return; an asynchronous one has to call invoker itself.
    api_regist("/test/map", [](API_ARGS_MAP) {
        // Recorded before val is changed, so the test sees the preset the framework supplied.
        g_map.record(headerOut, val, allArgs["a"]);
        val["got"] = allArgs["a"];
    });
    api_regist("/test/mapAsync", [](API_ARGS_MAP_ASYNC) {
        g_mapAsync.record(headerOut, val, allArgs["a"]);
        answerLater(invoker, headerOut, "{\"async\":\"" + std::string(allArgs["a"]) + "\"}");
    });
    api_regist("/test/json", [](API_ARGS_JSON) {
        g_json.record(headerOut, val, allArgs["a"]);
        val["got"] = allArgs["a"];
    });
    api_regist("/test/jsonAsync", [](API_ARGS_JSON_ASYNC) {
        g_jsonAsync.record(headerOut, val, allArgs["a"]);
        // Reaches the client only because val is turned into text and handed to the invoker below.
        val["later"] = true;
        answerLater(invoker, headerOut, val.toStyledString());
    });
    api_regist("/test/text", [](API_ARGS_STRING) {
        g_text.record(headerOut, val, allArgs.getArgs());
        val["length"] = (int)allArgs.getArgs().size();
    });
    api_regist("/test/textAsync", [](API_ARGS_STRING_ASYNC) {
        g_textAsync.record(headerOut, val, allArgs.getArgs());
        answerLater(invoker, headerOut, allArgs.getArgs());
    });
    api_regist("/test/throw", [](API_ARGS_MAP) {
        std::string kind = allArgs["kind"];
        if (kind == "api") {
            throw ApiRetException("can not find the stream", API::NotFound);
        }
        // With a given and b missing the check fails, and the text names both required arguments,
        // not just the missing one.
        if (kind == "args" && !checkArgs(allArgs, "a", "b")) {
            throw InvalidArgsException(missParamText({"a", "b"}));
        }
        if (kind == "std") {
            throw std::out_of_range("index out of range");
        }
        val["fine"] = 1;
    });
    // A raw answer of n bytes, for the debug log.
    api_regist("/test/raw",
               [](API_ARGS_MAP_ASYNC) { invoker(200, headerOut, std::string(allArgs["n"].as<size_t>(), 'x')); });
    api_regist("/index/api/testManagedJson", [](API_ARGS_JSON) { g_managed.record(headerOut, val, ""); });
    api_regist("/index/api/testManagedAsync", [](API_ARGS_MAP_ASYNC) {
        g_managed.record(headerOut, val, "");
        invoker(200, headerOut, "{}");
    });
    // A later registration of a taken path keeps the first.
    api_regist("/test/map", [](API_ARGS_MAP) { val["second"] = 1; });
}

class WebApiFramework : public ::testing::Test {
protected:
    // The order matters: the configuration file and values are in place before the reload
    // broadcast, and that comes before the server and the API start, so the first request already
    // meets the test's secret and debug switch.
    static void SetUpTestSuite() {
        s_capture = std::make_shared<CaptureChannel>();
        Logger::Instance().add(s_capture);
        s_dir = new TempDir();
        // Changes made through the API are written to this path, so it points into the temporary
        // directory.
        g_ini_file = s_dir->path() + "/conf.ini";
        auto &ini = mINI::Instance();
        ini[API::kSecret] = kSecretValue;
        ini[API::kApiDebug] = "1";
        NOTICE_EMIT(BroadcastReloadConfigArgs, Broadcast::kBroadcastReloadConfig);
        s_server = std::make_shared<TcpServer>();
        // Port 0 lets the system choose a free port, which port() reads back.
        s_server->start<HttpSession>(0, "127.0.0.1");
        installWebApi();
        registerTestRoutes();
    }
    static void TearDownTestSuite() {
        unInstallWebApi();
        s_server.reset();
        Logger::Instance().del(s_capture->name());
        s_capture.reset();
        delete s_dir;
    }

    uint16_t port() const { return s_server->getPort(); }
    // Starts the query itself, so the path must not have one; further arguments are appended with
    // an ampersand.
    std::string withSecret(const std::string &path) const { return path + "?secret=" + kSecretValue; }

    static std::shared_ptr<CaptureChannel> s_capture;
    static std::shared_ptr<TcpServer> s_server;
    static TempDir *s_dir;
};

std::shared_ptr<CaptureChannel> WebApiFramework::s_capture;
std::shared_ptr<TcpServer> WebApiFramework::s_server;
TempDir *WebApiFramework::s_dir;

const std::string kJsonType = "application/json; charset=utf-8";
const std::string kXmlType = "application/xml; charset=UTF-8";

// The message is inserted as given, so it must not contain characters that jsonToXml() would
// escape.
std::string xmlError(const std::string &msg) {
    return "<response>\n  <Result>0</Result>\n  <msg>" + msg + "</msg>\n</response>\n";
}

} // namespace

// Each form prepares its reply headers and object and answers in its own way.
TEST_F(WebApiFramework, SixFormsPresetsAndAnswers) {
    const std::string json = "application/json";
    struct Case {
        std::string path;
        std::string contentType; // of the request
        std::string body;
        Seen &seen;
        std::string presetType;
        // Both map forms start from a null val, but only the synchronous one answers in XML; the
        // JSON and text forms start with code set to 0.
        std::string preset;
        std::string seenArg;
        std::string answerType;
        std::string answer;
    } cases[] = {
        {"/test/map?a=q", "", "", g_map, kXmlType, "null\n", "q", kXmlType,
         "<response>\n  <got>q</got>\n</response>\n"},
        {"/test/mapAsync", "application/x-www-form-urlencoded", "a=f%20v", g_mapAsync, kJsonType, "null\n", "f v",
         kJsonType, "{\"async\":\"f v\"}"},
        {"/test/json", json, "{\"a\":\"j\"}", g_json, kJsonType, "{\n\t\"code\" : 0\n}\n", "j", kJsonType,
         "{\n\t\"code\" : 0,\n\t\"got\" : \"j\"\n}\n"},
        {"/test/jsonAsync?a=qq", json + "; charset=utf-8", "{}", g_jsonAsync, kJsonType, "{\n\t\"code\" : 0\n}\n", "qq",
         kJsonType, "{\n\t\"code\" : 0,\n\t\"later\" : true\n}\n"},
        {"/test/text", "text/plain", "raw body", g_text, kJsonType, "{\n\t\"code\" : 0\n}\n", "raw body", kJsonType,
         "{\n\t\"code\" : 0,\n\t\"length\" : 8\n}\n"},
        {"/test/textAsync", "text/plain", "echo me", g_textAsync, kJsonType, "{\n\t\"code\" : 0\n}\n", "echo me",
         kJsonType, "echo me"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.path);
        // The counters run on across the whole suite, so only the difference says whether this
        // request reached the handler.
        int before = c.seen.calls;
        std::vector<std::pair<std::string, std::string>> headers;
        if (!c.contentType.empty()) {
            headers.emplace_back("Content-Type", c.contentType);
        }
        auto reply = httpRequest(port(), c.body.empty() ? "GET" : "POST", c.path, headers, c.body);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("content-type"), c.answerType);
        EXPECT_EQ(reply.body, c.answer);
        // If the handler did not run, the fields below would be left over from an earlier request,
        // so the test stops here.
        ASSERT_EQ(c.seen.calls, before + 1);
        std::lock_guard<std::mutex> lck(c.seen.mtx);
        EXPECT_EQ(c.seen.contentType, c.presetType);
        EXPECT_EQ(c.seen.preset, c.preset);
        EXPECT_EQ(c.seen.arg, c.seenArg);
    }
}

TEST_F(WebApiFramework, JsonFormsRefuseOtherContentTypes) {
    for (const char *path : {"/test/json", "/test/jsonAsync"}) {
        SCOPED_TRACE(path);
        Seen &seen = std::string(path) == "/test/json" ? g_json : g_jsonAsync;
        int before = seen.calls;
        // The body is valid JSON, which leaves the content type as the only ground for refusal.
        auto reply = httpRequest(port(), "POST", path, {{"Content-Type", "text/plain"}}, "{\"a\":1}");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("content-type"), kXmlType);
        EXPECT_EQ(reply.body, xmlError("该接口只支持json格式的请求"));
        EXPECT_EQ(seen.calls, before);
    }
}

TEST_F(WebApiFramework, ExceptionsBecomeTheXmlErrorReply) {
    struct Case {
        std::string query;
        std::string body;
    } cases[] = {
        {"kind=api", xmlError("can not find the stream")},
        {"kind=args&a=1", xmlError("miss param:\"a\",\"b\"")},
        {"kind=std", xmlError("index out of range")},
        {"kind=none", "<response>\n  <fine>1</fine>\n</response>\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.query);
        auto reply = httpGet(port(), "/test/throw?" + c.query);
        // Errors also come with status 200; a client has to look at Result in the body.
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("content-type"), kXmlType);
        EXPECT_EQ(reply.body, c.body);
    }
}

// The access check runs before the handler of every form under "/index/api/".
TEST_F(WebApiFramework, AccessCheckOnEveryFormUnderIndexApi) {
    const std::string json = "application/json";
    struct Case {
        std::string target;
        std::string contentType;
        std::string body;
        // The secret counts from the JSON body as well as from the query, while a wrong one is
        // treated like a missing one.
        bool admitted;
    } cases[] = {
        {"/index/api/testManagedJson", json, "{}", false},
        {"/index/api/testManagedJson", json, "{\"secret\":\"" + kSecretValue + "\"}", true},
        {"/index/api/testManagedJson?secret=nope", json, "{}", false},
        {"/index/api/testManagedAsync", "", "", false},
        {withSecret("/index/api/testManagedAsync"), "", "", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target + " " + c.body);
        int before = g_managed.calls;
        std::vector<std::pair<std::string, std::string>> headers;
        if (!c.contentType.empty()) {
            headers.emplace_back("Content-Type", c.contentType);
        }
        auto reply = httpRequest(port(), c.body.empty() ? "GET" : "POST", c.target, headers, c.body);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(g_managed.calls, before + (c.admitted ? 1 : 0));
        if (!c.admitted) {
            EXPECT_EQ(reply.header("content-type"), kXmlType);
            EXPECT_NE(reply.body.find("<Result>0</Result>"), std::string::npos);
        }
    }
}

// Answers below 4096 bytes are logged whole, others (and empty ones) by their size; the client
// gets the same body either way.
TEST_F(WebApiFramework, DebugLogByAnswerSize) {
    for (size_t n : {0u, 1u, 20u, 4095u, 4096u, 10000u}) {
        SCOPED_TRACE(n);
        s_capture->clear();
        auto reply = httpGet(port(), "/test/raw?n=" + std::to_string(n) + "&password=hunter2");
        EXPECT_EQ(reply.body, std::string(n, 'x'));
        std::vector<std::string> records;
        // The client may have its reply before the record is written, so the test polls; the
        // condition also stores the records it found.
        ASSERT_TRUE(waitFor([&]() { return !(records = s_capture->texts("http api debug")).empty(); }, 5s));
        const std::string &record = records.back();
        // Position 0 means the record begins with the request, in which the password's value is
        // already masked.
        EXPECT_EQ(record.find("\r\n# request:\r\nGET /test/raw?n=" + std::to_string(n) + "&password=******\r\n"), 0u)
            << record;
        if (n >= 1 && n < 4096) {
            EXPECT_NE(record.find("# response:\r\n" + std::string(n, 'x') + "\r\n"), std::string::npos);
        } else {
            EXPECT_NE(record.find("# response size:" + std::to_string(n) + "\r\n"), std::string::npos) << record;
            // The colon keeps this search from matching the size line, which has a blank after the
            // same word.
            EXPECT_EQ(record.find("# response:"), std::string::npos);
        }
        EXPECT_EQ(record.find("hunter2"), std::string::npos);
    }
}

// Removing the API stops answering (the HTTP server answers instead) and stops the bridge
// thread; installing it again brings both back.
TEST_F(WebApiFramework, UninstallAndInstallAgain) {
    EXPECT_EQ(httpGet(port(), withSecret("/index/api/getApiList")).status, 200);
    EXPECT_TRUE(waitFor([]() { return threadsNamed("qx_zlmk_psdk") == 1; }, 5s));
    unInstallWebApi();
    EXPECT_EQ(httpGet(port(), withSecret("/index/api/getApiList")).status, 404);
    // The test's own routes stop too, although they stay registered.
    EXPECT_EQ(httpGet(port(), "/test/map?a=1").status, 404);
    EXPECT_TRUE(waitFor([]() { return threadsNamed("qx_zlmk_psdk") == 0; }, 5s));
    installWebApi();
    // Answered without registering again: the routes outlive the removal of the API.
    auto reply = httpGet(port(), "/test/map?a=1");
    EXPECT_EQ(reply.body, "<response>\n  <got>1</got>\n</response>\n");
    EXPECT_TRUE(waitFor([]() { return threadsNamed("qx_zlmk_psdk") == 1; }, 5s));
    // A second install does not answer every request twice.
    installWebApi();
    // Each listener would answer the request, so the second install has to leave a single one.
    EXPECT_EQ(NoticeCenter::Instance().listenerCount(Broadcast::kBroadcastHttpRequest), 1u);
}

TEST_F(WebApiFramework, OneReloadBroadcastPerChange) {
    std::atomic<int> reloads{0};
    // Only the address is used, as the key under which the listener is added and removed.
    char tag;
    NoticeCenter::Instance().addListener(&tag, Broadcast::kBroadcastReloadConfig,
                                         [&](BroadcastReloadConfigArgs) { ++reloads; });
    // Returns the number in the first element of the reply, the count of changed settings, or -1
    // if the reply has no elements.
    auto set = [&](const std::string &query) {
        auto items = xmlElements(httpGet(port(), withSecret("/index/api/setServerConfig") + "&" + query).body);
        return items.empty() ? -1 : std::stoi(items[0].second);
    };
    // Two settings in one request count as 2 but cause one broadcast; sending a value that is
    // already set gives 0 and none.
    EXPECT_EQ(set("api.snapRoot=/tmp/s1/&api.defaultSnap=/tmp/d1.png"), 2);
    EXPECT_EQ(reloads, 1);
    EXPECT_EQ(set("api.snapRoot=/tmp/s1/"), 0);
    EXPECT_EQ(reloads, 1);
    auto file = parseIni(readFile(g_ini_file));
    EXPECT_EQ(file["api.snapRoot"], "/tmp/s1/");
    EXPECT_EQ(file["api.defaultSnap"], "/tmp/d1.png");
    EXPECT_EQ(readFile(g_ini_file).compare(0, 32, "; auto-generated by mINI class {"), 0);
    EXPECT_NE(readFile(g_ini_file).find("; } ---"), std::string::npos);
    // The listener refers to the local counter, so it has to go before the function returns.
    NoticeCenter::Instance().delListener(&tag);
}

// Requests keep being dispatched while routes are added.
TEST_F(WebApiFramework, LookupsWhileRoutesAreAdded) {
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0}, failed{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
        clients.emplace_back([&]() {
            while (!stop) {
                auto reply = httpGet(port(), "/test/map?a=z");
                (reply.body == "<response>\n  <got>z</got>\n</response>\n" ? answered : failed)++;
            }
        });
    }
    // Adding 2000 routes here overlaps with the lookups of the four client threads.
    for (int i = 0; i < 2000; ++i) {
        api_regist("/test/bulk/" + std::to_string(i), [](API_ARGS_MAP) {});
    }
    waitFor([&]() { return answered > 20; }, 10s);
    stop = true;
    // The clients use locals by reference, so they must end before these go out of scope; after
    // that the counts are final.
    for (auto &t : clients) {
        t.join();
    }
    EXPECT_EQ(failed, 0);
    EXPECT_GT(answered, 0);
    EXPECT_EQ(httpGet(port(), "/test/bulk/1999").body, "<response>\n</response>\n");
}

TEST(WebApiHelpers, ConstantTimeEqual) {
    // The strings are compared over their full length: the row with a zero byte inside has three
    // characters and differs from the single a.
    struct Case {
        std::string a, b;
        bool equal;
    } cases[] = {{"", "", true},
                 {"abc", "abc", true},
                 {"abc", "abd", false},
                 {"abc", "ab", false},
                 {"ab", "abc", false},
                 {"", "a", false},
                 {std::string("a\0b", 3), "a", false},
                 {"Abc", "abc", false},
                 {std::string(64, 's'), std::string(64, 's'), true}};
    for (const auto &c : cases) {
        EXPECT_EQ(constantTimeEqual(c.a, c.b), c.equal) << c.a << " / " << c.b;
    }
}

// An entry whose release removes its own key (as a closing proxy does) must not deadlock or
// corrupt the registry while it is emptied.
TEST(WebApiHelpers, RegistryClearWithReentrantRemoval) {
    struct Entry;
    // A local class can't use the function's automatic variables, so the destructor reaches the
    // registry through this static pointer.
    static ApiRegistry<Entry> *registry = nullptr;
    struct Entry {
        Entry(std::string k, int *r) : key(std::move(k)), released(r) {}
        std::string key;
        int *released;
        ~Entry() {
            // Runs while the registry lets go of the entry; if that happened under a lock that
            // remove() also takes, the call would block forever.
            registry->remove(key);
            ++*released;
        }
    };
    ApiRegistry<Entry> reg;
    registry = &reg;
    int released = 0;
    for (int i = 0; i < 10; ++i) {
        std::string key = "k" + std::to_string(i);
        EXPECT_TRUE(reg.add(key, std::make_shared<Entry>(key, &released)));
    }
    // The entry's own key is dup, so its destructor removes nothing that is stored; with k1 it
    // would take out the first k1 and the size below would be 9.
    EXPECT_FALSE(reg.add("k1", std::make_shared<Entry>("dup", &released)));
    EXPECT_EQ(released, 1); // the refused duplicate
    EXPECT_EQ(reg.size(), 10u);
    reg.clear();
    EXPECT_EQ(reg.size(), 0u);
    // The ten stored entries and the refused one.
    EXPECT_EQ(released, 11);
    // Cleared only now that no entry is left whose destructor would use it.
    registry = nullptr;
}
