#include "url.h"

#include <gtest/gtest.h>

namespace vantra::store {
namespace {

TEST(IsParseableURL, Accepts) {
    for (const char* s : {
             "https://ctl.example.com:8443/socket.io",  // the usual form
             "ctl",                                     // a bare word is a relative path
             "ctl.example.com/path",
             "*",
             "http:",
             "mailto:%zz",      // opaque after a scheme: not unescaped
             "localhost:84x3",  // "localhost" is a scheme here, the rest opaque
             "http://h:/",      // an empty port
             "http://[fe80::1%25eth0]:8443/",
             "http://[::1]/",
             "http://user:p%41ss@h/",
             "http://h/a%20b#frag%20",
             "http://h/p?%zz",                     // the query is not checked
             "http://\xC3\xA9t\xC3\xA9.example/",  // non-ASCII host bytes
             "http://h%C3%A9/",                    // escaped non-ASCII in a host
             "http://a[b/",
             "//h:80/p",
             "///just/a/path",
             "/a:b",
             "a/b:c",
             "http://h/<>",
             "http://!$&'()*+,;=<>\"_~.-/",
         }) {
        EXPECT_TRUE(isParseableURL(s)) << s;
    }
}

TEST(IsParseableURL, Rejects) {
    for (const char* s : {
             "http://h/\x7f",
             "http://h/\t",
             "http://h/#\n",  // control characters anywhere
             ":8443",         // a colon first
             "1a:b/c",        // no scheme, so the first segment may not have a colon
             "ctl host:80",
             "http://h/%zz",
             "http://h/%4",
             "http://h/#%g0",
             "http://us%zzer@h/",
             "http://h%zz/",
             "http://h%41/",  // ASCII may not be escaped in a host
             "http://[::1/",  // no closing bracket
             "http://[::1]x/",
             "http://h:84x3/",
             "http://h:-1/",
             "http://bad host/",
             "http://h{}/",
             "http://us er@h/",     // space in user information
             "http://\xC3\xA9@h/",  // non-ASCII user information
             "http://[fe80::1%25%00]/",
         }) {
        EXPECT_FALSE(isParseableURL(s)) << s;
    }
}

}  // namespace
}  // namespace vantra::store
