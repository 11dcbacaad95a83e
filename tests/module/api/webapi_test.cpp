// The HTTP API framework over real HTTP: route matching, the access check of the management
// routes, where the secret may come from, the error reply, and the debug log.
#include <gtest/gtest.h>

#include "facade_host.h"

using namespace qxtest;

namespace {

const std::string kMissingSecret =
    "<response>\n  <Result>0</Result>\n  <msg>miss param:\"secret\"</msg>\n</response>\n";
const std::string kWrongSecret =
    "<response>\n  <Result>0</Result>\n  <msg>Access denied: incorrect secret</msg>\n</response>\n";

class WebApi : public ::testing::Test {
protected:
    void SetUp() override {
        // Makes the configuration answer longer than the debug log shows in full.
        config.extra["custom.padding"] = std::string(1000, 'p');
        ASSERT_TRUE(host.start()) << host.log.text();
    }
    void TearDown() override { host.stop(); }

    HttpReply get(const std::string &target) { return host.get(target); }

    HostConfig config;
    Host host{config};
};

} // namespace

// Without the secret, or with a wrong one, every management route answers the XML error and its
// handler does not run (the setting is not changed, the file not written).
TEST_F(WebApi, ManagementRoutesNeedTheSecret) {
    const std::string change = "/index/api/setServerConfig?api.snapRoot=/tmp/elsewhere/";
    const std::string before = config.file()["api.snapRoot"];
    ASSERT_NE(before, "/tmp/elsewhere/");
    struct Case {
        std::string target;
        const std::string &expected;
    } cases[] = {
        {"/index/api/getServerConfig", kMissingSecret},
        {"/index/api/getThreadsLoad", kMissingSecret},
        {"/index/api/getStatistic", kMissingSecret},
        {"/index/api/restartServer", kMissingSecret},
        {change, kMissingSecret},
        {change + "&secret=", kMissingSecret},
        {"/index/api/getServerConfig?secret=wrong", kWrongSecret},
        {"/index/api/getThreadsLoad?secret=" + config.secret + "x", kWrongSecret},
        {change + "&secret=" + config.secret.substr(1), kWrongSecret},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        auto reply = get(c.target);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("content-type"), "application/xml; charset=UTF-8");
        EXPECT_EQ(reply.body, c.expected);
    }
    EXPECT_EQ(config.file()["api.snapRoot"], before);
    bool unchanged = false;
    for (const auto &item : xmlElements(host.api("getServerConfig").body)) {
        if (item.first == "api.snapRoot") {
            unchanged = item.second == before;
        }
    }
    EXPECT_TRUE(unchanged);
    EXPECT_NE(host.log.text().find(": wrong secret"), std::string::npos);
}

// The secret is looked up like any argument: query, form or JSON body, or a request header.
TEST_F(WebApi, SecretFromQueryBodyOrHeader) {
    const std::string path = "/index/api/getApiList";
    std::vector<HttpReply> replies = {
        httpGet(config.httpPort, path + "?secret=" + config.secret),
        httpGet(config.httpPort, path, {{"secret", config.secret}}),
        httpRequest(config.httpPort, "POST", path, {{"Content-Type", "application/x-www-form-urlencoded"}},
                    "secret=" + config.secret),
        httpRequest(config.httpPort, "POST", path, {{"Content-Type", "application/json"}},
                    "{\"secret\":\"" + config.secret + "\"}"),
    };
    for (size_t i = 0; i < replies.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(replies[i].status, 200);
        EXPECT_NE(replies[i].body.find("<data>/index/api/getApiList</data>"), std::string::npos) << replies[i].body;
    }
}

// The path without its query is compared exactly; anything else is left to the HTTP server.
TEST_F(WebApi, RouteMatchingIsExact) {
    struct Case {
        std::string target;
        bool api;
    } cases[] = {
        {"/index/api/getApiList?secret=" + config.secret, true},
        {"/index/api/getApiList?secret=" + config.secret + "&other=1", true},
        {"/index/", true},
        {"/index/?x=1", true},
        {"/INDEX/API/GETAPILIST?secret=" + config.secret, false},
        {"/index/api/getApiList/?secret=" + config.secret, false},
        {"/index/api/getapilist?secret=" + config.secret, false},
        {"/index", false},
        {"/index/api/noSuchRoute?secret=" + config.secret, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        auto reply = get(c.target);
        if (c.api) {
            EXPECT_EQ(reply.status, 200);
            EXPECT_NE(reply.body.find("<data>/index/</data>"), std::string::npos) << reply.body;
        } else {
            EXPECT_EQ(reply.status, 404) << reply.body;
        }
    }
    // Files under the HTTP root are still served.
    writeFile(config.dir.path() + "/www/hello.txt", "hello");
    auto file = get("/hello.txt");
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.body, "hello");
}

// The method is not looked at.
TEST_F(WebApi, AnyMethodReachesTheRoute) {
    for (const char *method : {"GET", "POST", "PUT", "DELETE"}) {
        SCOPED_TRACE(method);
        auto reply = httpRequest(config.httpPort, method, config.api("getApiList"));
        EXPECT_EQ(reply.status, 200);
        EXPECT_NE(reply.body.find("<data>/index/</data>"), std::string::npos);
    }
}

// With "api.apiDebug" on, every exchange is logged: request line, headers, body (its first 4096
// bytes), and the answer in full below 4096 bytes, else by its size. Secrets never appear.
TEST_F(WebApi, DebugLogOfEveryExchange) {
    size_t from = host.log.size();
    auto small = httpGet(config.httpPort, config.api("getApiList", "tag=one"), {{"X-Probe", "p1"}});
    ASSERT_EQ(small.status, 200);
    ASSERT_TRUE(host.log.waitFor("X-Probe : p1", from));
    std::string log = host.log.text().substr(from);
    // The device log writes line breaks inside a record as "\r" and "\n" escapes.
    EXPECT_NE(log.find("http api debug:"), std::string::npos);
    EXPECT_NE(log.find("\\r\\n# request:\\r\\nGET /index/api/getApiList?secret=******&tag=one\\r\\n# header:\\r\\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("\\r\\n# content:\\r\\n\\r\\n# response:\\r\\n<response>\\n  <data>/"), std::string::npos)
        << log;

    from = host.log.size();
    auto big = host.api("getServerConfig");
    ASSERT_GT(big.body.size(), 4096u);
    ASSERT_TRUE(host.log.waitFor("# response size:", from));
    EXPECT_NE(host.log.text().find("# response size:" + std::to_string(big.body.size()) + "\n", from),
              std::string::npos);

    from = host.log.size();
    std::string body(5000, 'b');
    body.replace(4090, 10, "0123456789");
    httpRequest(config.httpPort, "POST", config.api("getApiList"), {{"Content-Type", "text/plain"}}, body);
    ASSERT_TRUE(host.log.waitFor("# content:", from));
    ASSERT_TRUE(host.log.waitFor("# response", from));
    log = host.log.text().substr(from);
    EXPECT_NE(log.find(std::string(4090, 'b') + "012345\\r\\n# response"), std::string::npos);
    EXPECT_EQ(log.find("0123456"), std::string::npos);

    from = host.log.size();
    httpGet(config.httpPort, "/index/api/getApiList", {{"secret", config.secret}});
    httpRequest(config.httpPort, "POST", "/index/api/getApiList", {{"Content-Type", "application/json"}},
                "{\"secret\":\"" + config.secret + "\"}");
    ASSERT_TRUE(host.log.waitFor("secret : ******", from));
    host.stop();
    EXPECT_EQ(host.log.text().find(config.secret), std::string::npos) << "secret in the log";
}
