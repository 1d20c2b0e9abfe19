#include "net/CurlLibrary.h"

#include <gtest/gtest.h>

namespace quillet {
namespace {

// libcurl is opened by name on the first request: a name that opens nothing, or a library
// without libcurl's entry points, is refused with the reason instead of being called.
TEST(CurlLibraryTest, OpensLibcurlAndRefusesAnythingElse) {
    struct Case {
        const char* file;
        bool loaded;
        const char* errorHas;
    };
    const Case cases[] = {
        {"libcurl.so.4", true, ""},
        {"libquillet-no-such-library.so", false, "libquillet-no-such-library.so"},
        {"libm.so.6", false, "lacks a libcurl entry point"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const TCurlLibrary curl = OpenCurlLibrary(c.file);
        EXPECT_EQ(curl.Loaded(), c.loaded);
        EXPECT_NE(curl.Error.find(c.errorHas), std::string::npos) << curl.Error;
        EXPECT_EQ(curl.EasyInit != nullptr && curl.EasySetopt != nullptr &&
                      curl.EasyPerform != nullptr && curl.EasyCleanup != nullptr,
                  c.loaded);
    }
}

} // namespace
} // namespace quillet
