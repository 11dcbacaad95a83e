// SockException's text form and the address helpers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sstream>

#include "toolkit/Network/SockException.h"
#include "toolkit/Network/sockutil.h"

using namespace toolkit;

// Checks SockException as a value that is true when it holds an error, prints itself and can be
// thrown, then the SockUtil helpers that list interfaces, classify address text and turn socket
// addresses into text. The tests share no state, and most cases are tables of inputs with the
// expected results beside them.
TEST(SockException, CodesTextAndStreamForm) {
    SockException ok;
    EXPECT_FALSE(ok);
    EXPECT_EQ(ok.getErrCode(), Err_success);

    struct Case {
        ErrCode code;
        const char *msg;
        int custom;
        const char *stream;
    } cases[] = {
        {Err_eof, "end of file", 0, "eof(1): end of file"},
        {Err_timeout, "send timeout", 0, "timeout(2): send timeout"},
        {Err_refused, "Connection refused", 111, "refused(3): Connection refused [111]"},
        {Err_shutdown, "self shutdown", 0, "shutdown(6): self shutdown"},
        {Err_other, "ffmpeg exited", 0, "other(255): ffmpeg exited"},
    };
    for (auto &c : cases) {
        SockException ex(c.code, c.msg, c.custom);
        EXPECT_TRUE(ex);
        EXPECT_EQ(ex.getErrCode(), c.code);
        EXPECT_STREQ(ex.what(), c.msg);
        EXPECT_EQ(ex.getCustomCode(), c.custom);
        std::ostringstream os;
        // The stream form is name(code): message, and the custom code follows in brackets only
        // when it is not zero: 111 gives "refused(3): Connection refused [111]", while 0 adds
        // nothing.
        os << ex;
        EXPECT_EQ(os.str(), c.stream);
        // A reset must clear the text as well as the code, so a reused object carries no old
        // message.
        ex.reset();
        EXPECT_FALSE(ex);
        EXPECT_STREQ(ex.what(), "");
    }
    // Thrown and caught as a std::exception.
    try {
        throw SockException(Err_dns, "no such host");
    } catch (const std::exception &e) {
        EXPECT_STREQ(e.what(), "no such host");
    }
}

TEST(SockUtil, InterfaceListHasLoopback) {
    auto list = SockUtil::getInterfaceList();
    bool lo = false;
    for (auto &item : list) {
        ASSERT_EQ(item.count("name"), 1u);
        ASSERT_EQ(item.count("ip"), 1u);
        EXPECT_TRUE(SockUtil::is_ipv4(item["ip"].c_str())) << item["ip"];
        if (item["name"] == "lo") {
            lo = true;
            EXPECT_EQ(item["ip"], "127.0.0.1");
        }
    }
    EXPECT_TRUE(lo);
    EXPECT_EQ(SockUtil::get_ifr_ip("lo"), "127.0.0.1");
    // An unknown interface gives an empty string, not an exception.
    EXPECT_EQ(SockUtil::get_ifr_ip("no-such-if0"), "");
    EXPECT_TRUE(SockUtil::is_ipv4(SockUtil::get_local_ip().c_str()));
}

TEST(SockUtil, AddressTexts) {
    struct Case {
        const char *text;
        // Exactly one flag is set for a valid address and none for other text. Host names are not
        // resolved, so "localhost" is neither, and 256 is out of range for an octet.
        bool v4, v6;
    } cases[] = {{"127.0.0.1", true, false},  {"::1", false, true},        {"::ffff:10.0.0.1", false, true},
                 {"256.1.1.1", false, false}, {"localhost", false, false}, {"", false, false}};
    for (auto &c : cases) {
        EXPECT_EQ(SockUtil::is_ipv4(c.text), c.v4) << c.text;
        EXPECT_EQ(SockUtil::is_ipv6(c.text), c.v6) << c.text;
    }
    EXPECT_FALSE(SockUtil::is_ipv4(nullptr));

    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = htons(1935);
    inet_pton(AF_INET6, "::ffff:192.168.1.20", &mapped.sin6_addr);
    // As text a mapped address counts as IPv6, but printing the binary form drops the ::ffff:
    // prefix. The port comes back in host order.
    EXPECT_EQ(SockUtil::inet_ntoa(reinterpret_cast<sockaddr *>(&mapped)), "192.168.1.20");
    EXPECT_EQ(SockUtil::inet_port(reinterpret_cast<sockaddr *>(&mapped)), 1935);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "fe80::1", &v6.sin6_addr);
    EXPECT_EQ(SockUtil::inet_ntoa(reinterpret_cast<sockaddr *>(&v6)), "fe80::1");
    // A null address and an invalid descriptor both give an empty string.
    EXPECT_EQ(SockUtil::inet_ntoa(nullptr), "");
    EXPECT_EQ(SockUtil::get_peer_ip(-1), "");
}
