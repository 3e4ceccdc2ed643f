#include "core/web_url.hpp"

#include <gtest/gtest.h>

namespace mivora {
namespace {

struct UrlCase {
    std::string input;
    std::string serialized;  // empty: the parse must fail
};

TEST(WebUrlProxyTest, ParsesAndSerializesAsBrowsersDo) {
    const std::vector<UrlCase> cases = {
        {"HTTP://Example.COM:80/a/../b/./c", "http://example.com/b/c"},
        {"https://example.com:443", "https://example.com/"},
        {"https://example.com:8443/", "https://example.com:8443/"},
        {"http://proxy.local:08080", "http://proxy.local:8080/"},
        {"http://h:0/", "http://h:0/"},
        {"http://0x7f.1/", "http://127.0.0.1/"},
        {"http://2130706433/", "http://127.0.0.1/"},
        {"http://0177.0.0.1./", "http://127.0.0.1/"},
        {"http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080/"},
        {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
        {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
        {"http:\\\\host\\path", "http://host/path"},
        {"http:host", "http://host/"},
        {"http://user:pa ss@host/", "http://user:pa%20ss@host/"},
        {"http://a@b@c/", "http://a%40b@c/"},
        {"http://user:@host/", "http://user@host/"},
        {"http://h/a b?c d'#e f", "http://h/a%20b?c%20d%27#e%20f"},
        {"http://h/%2e%2E/x/%2e", "http://h/x/"},
        {"  http://h/\tx\n ", "http://h/x"},
        {"http://ex%41mple.com/", "http://example.com/"},
        {"http://m\xC3\xBCnchen.de/", "http://xn--mnchen-3ya.de/"},
        {"socks5://proxy:1080", "socks5://proxy:1080"},
        {"foo://user@Host/p?q", "foo://user@Host/p?q"},
        {"mailto:someone@example.org", "mailto:someone@example.org"},
        {"https://api.github.com", "https://api.github.com/"},
        // failures
        {"", ""},
        {"example.com:8080", "example.com:8080"},  // scheme "example.com"
        {"//example.com/", ""},
        {"8080:example", ""},
        {"http://h:65536/", ""},
        {"http://h:12a/", ""},
        {"http://[::1/", ""},
        {"http://[1::2::3]/", ""},
        {"http://a b/", ""},
        {"http://", ""},
        {"http://user@/", ""},
        {"http://1.2.3.256/", ""},
        {"http://0x100000000/", ""},
        {"http://h%00/", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto url = parse_web_url(c.input);
        if (c.serialized.empty()) {
            EXPECT_FALSE(url.has_value()) << url->serialize();
        } else {
            ASSERT_TRUE(url.has_value()) << url.error();
            EXPECT_EQ(url->serialize(), c.serialized);
        }
    }
}

TEST(WebUrlProxyTest, ExposesTheParts) {
    auto url = parse_web_url("https://u:p@[::1]:8443/x?y#z");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->username, "u");
    EXPECT_EQ(url->password, "p");
    EXPECT_EQ(url->host, "[::1]");
    EXPECT_EQ(url->port, 8443);
    EXPECT_EQ(url->path, "/x");
    EXPECT_EQ(url->query, "y");
    EXPECT_EQ(url->fragment, "z");

    auto no_password = parse_web_url("http://u@h/");
    ASSERT_TRUE(no_password.has_value());
    EXPECT_FALSE(no_password->password.has_value());
    auto empty_password = parse_web_url("http://:@h/");
    ASSERT_TRUE(empty_password.has_value());
    EXPECT_EQ(empty_password->password, "");  // written, though empty

    for (const char* host : {"localhost", "a.localhost", "127.0.0.1", "127.9.8.7", "[::1]"}) EXPECT_TRUE(is_loopback_host(host)) << host;
    for (const char* host : {"localhost.example", "128.0.0.1", "127.0.0", "[::2]", "example.org"})
        EXPECT_FALSE(is_loopback_host(host)) << host;
}

}  // namespace
}  // namespace mivora
