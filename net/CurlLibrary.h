#pragma once

#include <curl/curl.h>
#include <string>

namespace quillet {

// The libcurl entry points the transport uses. libcurl is opened with dlopen on the first
// request, not at start: it and what it pulls in (TLS, HTTP/2, IDN, LDAP, Kerberos) cost the
// first window's start-up and serve no request before the first one.
struct TCurlLibrary {
    CURLcode (*GlobalInit)(long flags) = nullptr;
    CURL* (*EasyInit)() = nullptr;
    CURLcode (*EasySetopt)(CURL* curl, CURLoption option, ...) = nullptr;
    CURLcode (*EasyPerform)(CURL* curl) = nullptr;
    void (*EasyCleanup)(CURL* curl) = nullptr;
    // multipart/form-data bodies (a status with pictures)
    curl_mime* (*MimeInit)(CURL* curl) = nullptr;
    curl_mimepart* (*MimeAddpart)(curl_mime* mime) = nullptr;
    CURLcode (*MimeName)(curl_mimepart* part, const char* name) = nullptr;
    CURLcode (*MimeData)(curl_mimepart* part, const char* data, size_t size) = nullptr;
    CURLcode (*MimeFilename)(curl_mimepart* part, const char* name) = nullptr;
    CURLcode (*MimeType)(curl_mimepart* part, const char* type) = nullptr;
    void (*MimeFree)(curl_mime* mime) = nullptr;
    // Why the library could not be opened; empty when every entry point was found.
    std::string Error;

    bool Loaded() const { return Error.empty(); }
};

// Opens `file` (a library name dlopen searches for, or a path) and finds the entry points, with
// curl_global_init run once; the handle stays open for the life of the process.
TCurlLibrary OpenCurlLibrary(const std::string& file);

// libcurl as the transport uses it: opened on the first call, from libcurl's run-time name.
const TCurlLibrary& Curl();

} // namespace quillet
