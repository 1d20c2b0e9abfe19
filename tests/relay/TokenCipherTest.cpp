#include "relay/store/TokenCipher.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <optional>
#include <thread>
#include <vector>

using namespace quillet::relay;

namespace {

std::string RawHmac(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
}

// Lookup hashes are what stored rows are found by: they must stay HMAC-SHA-256 under the key
// derived from the file's key, or a store written before could no longer be read.
std::string ExpectedLookupHash(const std::string& key, std::string_view value) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : RawHmac(RawHmac(key, "quillet lookup hash"), value)) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

const std::string kKey(32, 'k');

} // namespace

TEST(TokenCipher, LookupHashIsTheKeyedHmacOfTheValue) {
    const TokenCipher cipher(kKey);
    const std::string values[] = {"", "a", std::string("with\0zero", 9), RandomHex(32),
                                  std::string(1000, 'x')};
    for (const std::string& value : values) {
        EXPECT_EQ(cipher.LookupHash(value), ExpectedLookupHash(kKey, value)) << value.size();
        EXPECT_EQ(cipher.LookupHash(value), cipher.LookupHash(value)) << "repeatable";
    }
    const TokenCipher other(std::string(32, 'j'));
    EXPECT_NE(other.LookupHash("a"), cipher.LookupHash("a")) << "another key, another hash";
    const TokenCipher moved = TokenCipher(kKey);
    EXPECT_EQ(moved.LookupHash("a"), ExpectedLookupHash(kKey, "a"));
}

TEST(TokenCipher, LookupHashesFromManyThreadsAtOnce) {
    const TokenCipher cipher(kKey);
    constexpr int kThreads = 4;
    constexpr int kPerThread = 300;
    std::vector<std::vector<std::string>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                got[t].push_back(cipher.LookupHash(std::to_string(t * kPerThread + i)));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kPerThread; ++i) {
            const std::string value = std::to_string(t * kPerThread + i);
            ASSERT_EQ(got[t][i], ExpectedLookupHash(kKey, value)) << value;
        }
    }
}

// Relays started together on one fresh key file: one key is written, and none of them reads it
// half written.
TEST(TokenCipher, RelaysStartingTogetherShareOneKey) {
    const auto dir = std::filesystem::temp_directory_path() / ("token-cipher-test-" + RandomHex(6));
    std::filesystem::create_directories(dir);
    for (int round = 0; round < 20; ++round) {
        const std::string path = (dir / ("relay" + std::to_string(round) + ".key")).string();
        constexpr int kRelays = 6;
        std::vector<std::optional<TokenCipher>> ciphers(kRelays);
        std::vector<std::string> errors(kRelays);
        std::vector<std::thread> threads;
        for (int r = 0; r < kRelays; ++r) {
            threads.emplace_back([&, r] {
                try {
                    ciphers[r].emplace(TokenCipher::FromKeyFile(path));
                } catch (const std::exception& e) {
                    errors[r] = e.what();
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        for (int r = 0; r < kRelays; ++r) {
            ASSERT_TRUE(ciphers[r]) << "round " << round << ": " << errors[r];
            EXPECT_EQ(ciphers[r]->LookupHash("a"), ciphers[0]->LookupHash("a")) << round;
        }
        EXPECT_EQ(std::filesystem::file_size(path), 32u);
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                            std::filesystem::directory_iterator()),
              20)
        << "nothing left beside the keys";
    std::filesystem::remove_all(dir);
}
