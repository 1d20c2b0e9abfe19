#pragma once

#include "core/Global.h"
#include "data/XMLObj.h"
#include "net/Cache_.h"
#include "platform/MessagePump.h"
#include "service/ClientSession.h"
#include "service/User_Intf.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/WorkFolder.h"
#include "views/SNSView.h"

#include <QBuffer>
#include <QImage>
#include <QObject>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace quillet::test {

// A client whose relay and pictures are a scripted server that answers slowly, with the real
// Qt message pump installed: every request is a wait during which timers act. The relay user
// "reentry" has a Twitter account "alice" and a Facebook account "bob".
//
// Each timeline the server writes carries its own number: status i of timeline n has the id
// "n-i", so a viewer showing rows of two timelines is easy to tell. Every picture address is
// new, so no picture comes from the cache, and timelines are always stale in the cache.
class ReentryTest : public ::testing::Test {
protected:
    static constexpr int StatusesPerTimeline = 3;

    void SetUp() override {
        // The current directory is a folder inside the work folder, so the fallback picture
        // ("../Res/Images/broken_img.jpg") lies inside it too.
        m_work = std::make_unique<WorkFolder>("quillet-reentry");
        std::filesystem::create_directories(m_work->Path() / "run");
        std::filesystem::current_path(m_work->Path() / "run");
        const std::string images = std::string(QUILLET_SOURCE_DIR) + "/res/Res/Images";
        std::ofstream("Main.INI") << "[URL]\nHost_URL=" << m_server.Url("") << "\n[Path]\n"
                                  << "Cache_Path=./Cache\nImage_Path=" << images
                                  << "\nEmotion_Sina_Path=" << images << "/Emotions/Sina\n";
        LoadConfig();
        BuildUserURLs();
        m_server.Answer([this](const std::string& target) { return Answer(target); });
        Cache().SetClock([] { return std::chrono::system_clock::now() + std::chrono::hours(1); });
        m_previousPump = CurrentMessagePump();
        SetMessagePump(&m_pump);
        m_owner = std::make_unique<QObject>();
    }

    void TearDown() override {
        m_owner.reset(); // stops every timer of the test
        SignOut();
        SetMessagePump(m_previousPump);
        Cache().SetClock([] { return std::chrono::system_clock::now(); });
        SaveConfig();
        m_work.reset();
    }

    // ---- The relay user and its accounts ----

    // Signs the relay user in (itself a wait) and makes Type's account current.
    void SignIn(TAccount_Type type = atTwitter) {
        auto user = std::make_unique<TUser>("reentry");
        user->AddAccount("token-a", "secret-a", "alice", atTwitter, 3600);
        user->AddAccount("token-b", "secret-b", "bob", atFacebook, 3600);
        m_user = std::move(user);
        Session().Use(m_user.get(), nullptr);
        Use(type);
    }

    // Makes the account of Type current and points the cache at it, as the main window does.
    void Use(TAccount_Type type) {
        Session().SelectAccount(m_user->GetAccount(type, 0));
        Cache().SetUserID(m_user->ID);
        Cache().SetAccountType(type);
        Cache().SetAccountName(CurrentAccount->AccountName);
    }

    // Forgets the current user and releases it with its accounts.
    void SignOut() {
        Session().Use(nullptr, nullptr);
        m_user.reset();
    }

    // ---- Acting during waits ----

    // Runs Action once, from a timer, as soon as Ready holds: a test's waits dispatch it.
    void When(std::function<bool()> ready, std::function<void()> action) {
        auto* timer = new QTimer(m_owner.get());
        timer->setInterval(1);
        QObject::connect(timer, &QTimer::timeout, [timer, ready, action] {
            if (!ready())
                return;
            timer->stop();
            timer->deleteLater();
            action();
        });
        timer->start();
    }

    // Whether a request for a picture, a timeline or a user list has reached the server.
    std::function<bool()> PictureRequested() {
        return [this] { return m_pictureRequests > 0; };
    }
    std::function<bool()> TimelineRequested() {
        return [this] { return m_timelineRequests > 0; };
    }
    std::function<bool()> ListRequested() {
        return [this] { return m_listRequests > 0; };
    }

    // ---- The scripted relay ----

    ScriptedReply Answer(const std::string& target) {
        if (target.rfind("/pic/", 0) == 0) {
            ++m_pictureRequests;
            return {200, m_pictureBytes, "image/png", m_pictureDelayMs};
        }
        if (target.rfind("/user/", 0) == 0)
            return {200, "<reply><accounts type=\"list\"/></reply>"};
        const bool timeline = target.find("category=public_timeline") != std::string::npos ||
                              target.find("category=timeline") != std::string::npos;
        if (timeline) {
            ++m_timelineRequests;
            return {200, TimelineXml(++m_timelines), "text/xml", m_timelineDelayMs};
        }
        if (target.find("category=friends") != std::string::npos ||
            target.find("category=followers") != std::string::npos) {
            ++m_listRequests;
            return {200, UsersXml(++m_lists), "text/xml", m_listDelayMs};
        }
        return {200, "<reply><_error type=\"str\">unknown</_error></reply>"};
    }

    std::string PictureUrl(const std::string& name) const {
        return m_server.Url("/pic/" + name + "-" + std::to_string(++m_pictures) + ".png");
    }

    static std::string Text(const std::string& name, const std::string& value) {
        return "<" + name + " type=\"str\">" + value + "</" + name + ">";
    }

    std::string PictureXml(const std::string& name, const std::string& url) const {
        return "<" + name + " type=\"dict\">" + Text("large_url", url + "?large") +
               Text("small_url", url) + "</" + name + ">";
    }

    // One status; with Repost, it reposts a status of its own with a picture.
    std::string StatusXml(const std::string& element, const std::string& id, bool repost) const {
        std::string xml =
            "<" + element + " type=\"dict\">" + Text("id", id) + "<text type=\"dict\">" +
            Text("text", "status " + id) + "<blocks type=\"list\"><block type=\"dict\">" +
            Text("texttype", "normal") + Text("text", "status " + id) + Text("extra", "") +
            "</block></blocks></text>" + PictureXml("image", PictureUrl("image")) +
            "<user type=\"dict\">" + Text("id", "u" + id) + Text("screen_name", "user " + id) +
            PictureXml("profile_image", PictureUrl("avatar")) + "</user>" +
            Text("time", "2010-10-20 12:34:56+0800") + Text("application", "web");
        if (repost)
            xml += StatusXml("retweet", id + "r", false);
        return xml + "</" + element + ">";
    }

    std::string TimelineXml(int number) const {
        std::string xml = "<reply><result type=\"list\">";
        for (int i = 0; i < StatusesPerTimeline; ++i)
            xml += StatusXml("status", std::to_string(number) + "-" + std::to_string(i), i == 0);
        return xml + "</result></reply>";
    }

    std::string UsersXml(int number) const {
        std::string xml = "<reply><result type=\"list\">";
        for (int i = 0; i < 2; ++i)
            xml += "<user type=\"dict\">" +
                   Text("id", std::to_string(number) + "-" + std::to_string(i)) +
                   Text("screen_name", "friend") +
                   PictureXml("profile_image", PictureUrl("friend")) +
                   "<follow_count type=\"int\">1</follow_count><follower_count type=\"int\">2"
                   "</follower_count>" +
                   Text("description", "") + "</user>";
        return xml + "</result></reply>";
    }

    // A user node with a profile picture, for the profile frame.
    std::unique_ptr<TNodeDict> UserNode(const std::string& id = "u7") const {
        return ParseReply("<user type=\"dict\">" + Text("id", id) + Text("screen_name", "carol") +
                          PictureXml("profile_image", PictureUrl("profile")) +
                          "<follow_count type=\"int\">2</follow_count><follower_count "
                          "type=\"int\">2</follower_count></user>");
    }

    static std::string PngBytes() {
        QImage image(8, 8, QImage::Format_RGB32);
        image.fill(Qt::red);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        return bytes.toStdString();
    }

    // ---- What a viewer shows ----

    static std::vector<std::string> IDs(const TSNSViewer& viewer) {
        std::vector<std::string> ids;
        for (const auto& c : viewer.Contexts)
            ids.push_back(static_cast<const TSNSContext&>(*c).ID);
        return ids;
    }

    // The ids of one whole timeline of the server.
    static std::vector<std::string> TimelineIDs(int number) {
        std::vector<std::string> ids;
        for (int i = 0; i < StatusesPerTimeline; ++i)
            ids.push_back(std::to_string(number) + "-" + std::to_string(i));
        return ids;
    }

    // Pictures drawn in a row's cell.
    static int PictureCount(const TSNSViewer& viewer, int row) {
        const TRVDocument& cell = viewer.Table->Cell(row, 0);
        int pictures = 0;
        for (int i = 0; i < cell.ItemCount(); ++i)
            pictures += cell.Item(i).Kind == rvikHotPicture;
        return pictures;
    }

    TQtMessagePump m_pump;
    TMessagePump* m_previousPump = nullptr;
    std::unique_ptr<WorkFolder> m_work;
    std::unique_ptr<QObject> m_owner;
    std::unique_ptr<TUser> m_user;

    std::string m_pictureBytes = PngBytes();
    std::atomic<int> m_pictureDelayMs{0};
    std::atomic<int> m_timelineDelayMs{0};
    std::atomic<int> m_listDelayMs{0};
    std::atomic<int> m_pictureRequests{0};
    std::atomic<int> m_timelineRequests{0};
    std::atomic<int> m_listRequests{0};
    std::atomic<int> m_timelines{0};
    std::atomic<int> m_lists{0};
    mutable std::atomic<int> m_pictures{0};
    // Last, so it is gone, with every connection it serves, before what its answers read.
    ScriptedServer m_server;
};

} // namespace quillet::test
