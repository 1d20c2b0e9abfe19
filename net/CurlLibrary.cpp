#include "net/CurlLibrary.h"

#include <cstdio>
#include <dlfcn.h>

namespace quillet {

namespace {

// The name of libcurl's run-time library since its ABI 4 (2006); the development link name
// libcurl.so is not installed on a user's machine.
constexpr const char* CurlRuntimeName = "libcurl.so.4";

template <typename Entry>
bool Find(void* handle, const char* name, Entry& entry) {
    entry = reinterpret_cast<Entry>(dlsym(handle, name));
    return entry != nullptr;
}

} // namespace

TCurlLibrary OpenCurlLibrary(const std::string& file) {
    TCurlLibrary curl;
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        curl.Error = why ? why : file + " cannot be opened";
        return curl;
    }
    const bool found = Find(handle, "curl_global_init", curl.GlobalInit) &&
                       Find(handle, "curl_easy_init", curl.EasyInit) &&
                       Find(handle, "curl_easy_setopt", curl.EasySetopt) &&
                       Find(handle, "curl_easy_perform", curl.EasyPerform) &&
                       Find(handle, "curl_easy_cleanup", curl.EasyCleanup) &&
                       Find(handle, "curl_mime_init", curl.MimeInit) &&
                       Find(handle, "curl_mime_addpart", curl.MimeAddpart) &&
                       Find(handle, "curl_mime_name", curl.MimeName) &&
                       Find(handle, "curl_mime_data", curl.MimeData) &&
                       Find(handle, "curl_mime_filename", curl.MimeFilename) &&
                       Find(handle, "curl_mime_type", curl.MimeType) &&
                       Find(handle, "curl_mime_free", curl.MimeFree);
    if (!found) {
        curl = TCurlLibrary{};
        curl.Error = file + " lacks a libcurl entry point";
        dlclose(handle);
        return curl;
    }
    if (curl.GlobalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        curl = TCurlLibrary{};
        curl.Error = file + ": curl_global_init failed";
    }
    return curl;
}

const TCurlLibrary& Curl() {
    // A function-local static: opened once, by whichever worker thread asks first.
    static const TCurlLibrary curl = [] {
        TCurlLibrary opened = OpenCurlLibrary(CurlRuntimeName);
        // Every request will now fail as unanswered: say once why.
        if (!opened.Loaded())
            std::fprintf(stderr, "quillet: no network: %s\n", opened.Error.c_str());
        return opened;
    }();
    return curl;
}

} // namespace quillet
