// The merged viewer: rows placed by the merged order as they come, what is read at the top of
// the view left in place when rows go above it, and a status brought twice shown once.
#include "views/MergedView.h"

#include "data/XMLObj.h"
#include "widgets/RichView.h"

#include <QApplication>
#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace quillet {
namespace {

const TAccountBadge Demo{atSina, "1001", "demo"};
const TAccountBadge Alice{atSina, "1002", "alice"};

// A status posted Minute minutes after 08:00.
std::unique_ptr<TMergedContext> Status(int id, int minute) {
    char time[32];
    std::snprintf(time, sizeof time, "2026-12-13 %02d:%02d:00+0800", 8 + minute / 60, minute % 60);
    const std::string xml =
        "<reply><id type=\"str\">" + std::to_string(id) + "</id><time type=\"str\">" + time +
        "</time><text type=\"dict\"><text type=\"str\">第" + std::to_string(id) +
        "条</text></text><user type=\"dict\"><id type=\"str\">7</id><screen_name "
        "type=\"str\">作者</screen_name></user></reply>";
    auto context = std::make_unique<TMergedContext>();
    context->Node->Assign(*ParseReply(xml));
    context->Parse();
    return context;
}

std::string TopID(const TMergedViewer& viewer) {
    const int row = viewer.reText->TopRow();
    return row < 0 ? "" : static_cast<const TMergedContext&>(*viewer.Contexts[row]).ID;
}

TEST(MergedViewerTest, RowsPlacedAboveLeaveTheRowBeingReadInPlace) {
    TMergedViewer viewer;
    viewer.resize(400, 300);
    viewer.show();
    viewer.Reset();
    // The first account's statuses, every even minute, newest first.
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(viewer.Place(Demo, Status(100 + i, 120 - 2 * i)));
    QApplication::processEvents();
    viewer.reText->ScrollToRow(10);
    QApplication::processEvents();
    ASSERT_EQ(viewer.reText->TopRow(), 10);
    const std::string reading = TopID(viewer);

    // The second account's, every odd minute: many go above the row being read.
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(viewer.Place(Alice, Status(200 + i, 121 - 2 * i)));
    QApplication::processEvents();
    EXPECT_EQ(TopID(viewer), reading);
    EXPECT_EQ(viewer.reText->TopRow(), 21); // eleven of the second account's are newer
    ASSERT_EQ(viewer.Contexts.size(), 60u);
    for (size_t row = 0; row + 1 < viewer.Contexts.size(); ++row)
        EXPECT_GT(viewer.Order().Rows()[row].Time, viewer.Order().Rows()[row + 1].Time);
}

TEST(MergedViewerTest, AStatusBroughtByTwoAccountsIsOneRowWithBothBadges) {
    TMergedViewer viewer;
    viewer.Reset();
    ASSERT_TRUE(viewer.Place(Demo, Status(1, 10)));
    ASSERT_TRUE(viewer.Place(Demo, Status(2, 20)));
    ASSERT_TRUE(viewer.Place(Alice, Status(1, 10)));
    ASSERT_TRUE(viewer.Place(Alice, Status(1, 10))); // no third badge
    ASSERT_EQ(viewer.Contexts.size(), 2u);
    const auto& shared = static_cast<const TMergedContext&>(*viewer.Contexts[1]);
    EXPECT_EQ(shared.ID, "1");
    ASSERT_EQ(shared.Badges.size(), 2u);
    QString drawn;
    const TRVDocument& cell = viewer.Table->Cell(1, 0);
    for (int i = 0; i < cell.ItemCount(); ++i)
        drawn += cell.Item(i).Text;
    EXPECT_EQ(drawn.count(BadgeText(Demo)), 1);
    EXPECT_EQ(drawn.count(BadgeText(Alice)), 1);
    EXPECT_EQ(BadgeText(Alice), QStringLiteral("新浪微博·alice"));
}

} // namespace
} // namespace quillet
