// Signatures and PKCE recomputed from the published examples, and the networks file's rules.
#include "relay/upstream/NetworksConfig.h"
#include "relay/upstream/OAuth.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/stat.h>

using namespace quillet::relay;

namespace {

std::string Sign(const std::string& method, const std::string& url, const OAuthParams& params,
                 const std::string& consumerSecret, const std::string& tokenSecret) {
    return OAuth1Signature(OAuth1BaseString(method, url, params), consumerSecret, tokenSecret);
}

} // namespace

TEST(OAuthVectors, Rfc5849Section1_2) {
    // The temporary credentials, token and resource requests of the photo-printing example.
    EXPECT_EQ(Sign("POST", "https://photos.example.net/initiate",
                   {{"oauth_consumer_key", "dpf43f3p2l4k3l03"},
                    {"oauth_signature_method", "HMAC-SHA1"},
                    {"oauth_timestamp", "137131200"},
                    {"oauth_nonce", "wIjqoS"},
                    {"oauth_callback", "http://printer.example.com/ready"}},
                   "kd94hf93k423kf44", ""),
              "74KNZJeDHnMBp0EMJ9ZHt/XKycU=");
    EXPECT_EQ(Sign("POST", "https://photos.example.net/token",
                   {{"oauth_consumer_key", "dpf43f3p2l4k3l03"},
                    {"oauth_token", "hh5s93j4hdidpola"},
                    {"oauth_signature_method", "HMAC-SHA1"},
                    {"oauth_timestamp", "137131201"},
                    {"oauth_nonce", "walatlh"},
                    {"oauth_verifier", "hfdp7dh39dks9884"}},
                   "kd94hf93k423kf44", "hdhd0244k9j7ao03"),
              "gKgrFCywp7rO0OXSjdot/IHF7IU=");
    EXPECT_EQ(Sign("GET", "http://photos.example.net/photos?file=vacation.jpg&size=original",
                   {{"file", "vacation.jpg"},
                    {"size", "original"},
                    {"oauth_consumer_key", "dpf43f3p2l4k3l03"},
                    {"oauth_token", "nnch734d00sl2jdk"},
                    {"oauth_signature_method", "HMAC-SHA1"},
                    {"oauth_timestamp", "137131202"},
                    {"oauth_nonce", "chapoH"}},
                   "kd94hf93k423kf44", "pfkkdhi9sl3r4s00"),
              "MdpQcU8iPSUjWoN/UDMsK2sui9I=");
}

TEST(OAuthVectors, Rfc5849BaseString) {
    // Section 3.4.1.1: repeated names, encoded values, an empty value, the host's case.
    const std::string base =
        OAuth1BaseString("post", "http://EXAMPLE.COM:80/request?b5=%3D%253D&a3=a&c%40=&a2=r%20b",
                         {{"b5", "=%3D"},
                          {"a3", "a"},
                          {"c@", ""},
                          {"a2", "r b"},
                          {"oauth_consumer_key", "9djdj82h48djs9d2"},
                          {"oauth_token", "kkk9d7dh3k39sjv7"},
                          {"oauth_signature_method", "HMAC-SHA1"},
                          {"oauth_timestamp", "137131201"},
                          {"oauth_nonce", "7d8f3e4a"},
                          {"c2", ""},
                          {"a3", "2 q"}});
    EXPECT_EQ(base,
              "POST&http%3A%2F%2Fexample.com%2Frequest&a2%3Dr%2520b%26a3%3D2%2520q%26a3%3Da%"
              "26b5%3D%253D%25253D%26c%2540%3D%26c2%3D%26oauth_consumer_key%3D9djdj82h48djs9d2%"
              "26oauth_nonce%3D7d8f3e4a%26oauth_signature_method%3DHMAC-SHA1%26oauth_"
              "timestamp%3D137131201%26oauth_token%3Dkkk9d7dh3k39sjv7");
}

TEST(OAuthVectors, TwitterCreatingASignature) {
    EXPECT_EQ(Sign("POST", "https://api.twitter.com/1.1/statuses/update.json",
                   {{"status", "Hello Ladies + Gentlemen, a signed OAuth request!"},
                    {"include_entities", "true"},
                    {"oauth_consumer_key", "xvz1evFS4wEEPTGEFPHBog"},
                    {"oauth_nonce", "kYjzVBB8Y0ZFabxSWbWovY3uYSQ2pTgmZeNu2VS4cg"},
                    {"oauth_signature_method", "HMAC-SHA1"},
                    {"oauth_timestamp", "1318622958"},
                    {"oauth_token", "370773112-GmHxMAgYyLbNEtIKZeRNFsMKPR9EyMZeS9weJAEb"},
                    {"oauth_version", "1.0"}},
                   "kAcSOqF21Fu85e7zjz7ZN2U4ZRhfV3WpwPAoE3Z7kBw",
                   "LswwdoUaIvS8ltyTt5jkRh4J50vUPVVHtR2YPi5kE"),
              "hCtSmYh+iHYCEqBWrE7C7hYmtUk=");
    // The same request as the relay sends it: the query and the form body signed with the
    // oauth_ fields, the header carrying them encoded.
    const std::string header = OAuth1Authorization(
        "POST", "https://api.twitter.com/1.1/statuses/update.json?include_entities=true",
        "status=Hello%20Ladies%20%2B%20Gentlemen%2C%20a%20signed%20OAuth%20request%21",
        {"xvz1evFS4wEEPTGEFPHBog", "kAcSOqF21Fu85e7zjz7ZN2U4ZRhfV3WpwPAoE3Z7kBw",
         "370773112-GmHxMAgYyLbNEtIKZeRNFsMKPR9EyMZeS9weJAEb",
         "LswwdoUaIvS8ltyTt5jkRh4J50vUPVVHtR2YPi5kE"},
        {}, "kYjzVBB8Y0ZFabxSWbWovY3uYSQ2pTgmZeNu2VS4cg", 1318622958);
    EXPECT_NE(header.find("oauth_signature=\"hCtSmYh%2BiHYCEqBWrE7C7hYmtUk%3D\""),
              std::string::npos)
        << header;
    EXPECT_TRUE(header.starts_with("OAuth oauth_consumer_key=\"xvz1evFS4wEEPTGEFPHBog\", "));
}

TEST(OAuthVectors, PkceRfc7636AppendixB) {
    EXPECT_EQ(PkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    const std::string verifier = NewPkceVerifier();
    EXPECT_EQ(verifier.size(), 43u);
    EXPECT_NE(verifier, NewPkceVerifier());
    EXPECT_EQ(verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                         "0123456789-_"),
              std::string::npos);
}

TEST(NetworksConfig, ReadsSectionsWithDocumentedDefaults) {
    const auto config = NetworksConfig::Parse("# Weibo\n[sina]\nadapter = real\nclient_id = 123\n"
                                              "client_secret = s3cret\ncallback = "
                                              "https://relay.example/intf/sina/callback\n"
                                              "share_url = https://quillet.example/\n"
                                              "cache_ttl = 240\n\n[twitter]\nadapter = sandbox\n",
                                              "networks.conf");
    const NetworkConfig& sina = config.networks.at("sina");
    EXPECT_TRUE(sina.real);
    EXPECT_EQ(sina.apiBase, "https://api.weibo.com/2/");
    EXPECT_EQ(sina.authBase, "https://api.weibo.com");
    EXPECT_EQ(sina.remindBase, "https://rm.api.weibo.com/2/");
    EXPECT_EQ(sina.cacheTtl, 240);
    EXPECT_EQ(sina.shareUrl, "https://quillet.example");
    EXPECT_FALSE(config.networks.at("twitter").real);
    const auto facebook = NetworksConfig::Parse("[facebook]\ngraph_version = v25.0\n", "n.conf");
    EXPECT_EQ(facebook.networks.at("facebook").apiBase, "https://graph.facebook.com/v25.0/");
    // OAuth 1.0a's pages are on the API's host; a PIN instead of a callback is "oob".
    const auto x = NetworksConfig::Parse(
        "[twitter]\nadapter = real\nauth = oauth1\nclient_id = k\nclient_secret = s\n"
        "callback = oob\n",
        "n.conf");
    EXPECT_TRUE(x.networks.at("twitter").oauth1);
    EXPECT_EQ(x.networks.at("twitter").authBase, "https://api.x.com");
    EXPECT_EQ(x.networks.at("twitter").callback, "oob");
}

TEST(NetworksConfig, RefusesMistakesWithoutQuotingValues) {
    const std::string sina = "[sina]\nadapter = real\nclient_id = 1\ncallback = http://r/cb\n"
                             "share_url = http://q/\n";
    const struct {
        std::string text;
        std::string says;
    } cases[] = {
        {"[myspace]\n", "unknown network"},
        {"adapter = real\n", "section must come first"},
        {"[sina]\nadapter = maybe\n", "sandbox or real"},
        {"[sina]\nclient_sekret = hunter2\n", "unknown key"},
        {"[sina]\napi_base = ftp://x/\n", "http(s) URL"},
        {"[sina]\ncache_ttl = -1\n", "cache_ttl"},
        {"[sina]\n[sina]\n", "given twice"},
        {sina, "needs client_secret"},
        {sina + "client_secret = hunter2\n[facebook]\nadapter = real\n", "needs client_id"},
        {"[facebook]\ngraph_version = 26\n", "graph_version"},
        {"[twitter]\nauth = oauth3\n", "oauth2 or oauth1"},
        // OAuth 1.0a signs with the app's secret: there is no public client.
        {"[twitter]\nadapter = real\nauth = oauth1\nclient_id = k\ncallback = oob\n",
         "needs client_secret"},
        {sina + "client_secret = hunter2\ncallback = oob\n", "twitter's oauth1 only"},
        {"[twitter]\nadapter = real\ncallback = http://r/cb\n", "needs client_id"},
    };
    for (const auto& c : cases) {
        try {
            NetworksConfig::Parse(c.text, "n.conf");
            ADD_FAILURE() << c.text;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
        }
    }
}

TEST(NetworksConfig, FileMustBePrivate) {
    const std::string path = std::filesystem::temp_directory_path() / "quillet-networks-test.conf";
    std::ofstream(path) << "[sina]\nadapter = sandbox\n";
    ::chmod(path.c_str(), 0644);
    EXPECT_THROW(NetworksConfig::Load(path), std::invalid_argument);
    ::chmod(path.c_str(), 0600);
    EXPECT_NO_THROW(NetworksConfig::Load(path));
    std::filesystem::remove(path);
}
