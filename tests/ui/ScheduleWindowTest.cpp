// Scheduled posts in the window against the demo relay: the composer's "定时发表" and its time
// picker, the list on the timeline page with its edit and cancel, and a due post that the
// relay's scheduler sends showing in the timeline after a refresh.
#include "service/RelayApi.h"
#include "tests/support/FindControl.h"
#include "tests/ui/MainFormFixture.h"
#include "ui/PageTools.h"
#include "ui/ScheduleDialog.h"
#include "ui/ScheduleList.h"

#include <QDateTimeEdit>
#include <functional>

namespace quillet::test {
namespace {

class ScheduleTest : public SignedInTest {
protected:
    ScheduleTest() {
        m_relayArgs = {"--demo", "--schedule-min-lead", "1", "--schedule-poll-ms", "100"};
    }

    // Answers the next schedule dialog the window opens with Fill, then OK.
    void AnswerDialog(std::function<void(TScheduleDialog&)> fill) {
        auto* timer = new QTimer(m_form.get());
        timer->setInterval(10);
        QObject::connect(timer, &QTimer::timeout, timer, [timer, fill] {
            auto* dialog = qobject_cast<TScheduleDialog*>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            timer->stop();
            timer->deleteLater();
            fill(*dialog);
            dialog->accept();
        });
        timer->start();
    }

    void Schedule(TMainForm& form, const QString& text, const QDateTime& when) {
        Find<TTimelinePage>(form, "TimelinePage")->btnUpdateStatus->click();
        Find<TTimelinePage>(form, "TimelinePage")
            ->frmUpdateStatus->reUpdateStatus->setPlainText(text);
        AnswerDialog([when](TScheduleDialog& d) {
            d.edtWhen->setDateTime(TScheduleDialog::WallClock(when));
        });
        Find<TTimelinePage>(form, "TimelinePage")->btnUpdateStatusSchedule->click();
    }

    static QPushButton* RowButton(TScheduleList& list, const std::string& id, const char* name) {
        QWidget* row = list.findChild<QWidget*>(QStringLiteral("scheduled%1").arg(Q(id)));
        return row ? row->findChild<QPushButton*>(name) : nullptr;
    }

    static bool TimelineHas(TTimelinePage& page, const std::string& text) {
        for (const auto& context : page.TimelineViewer->Contexts) {
            const auto& status = static_cast<const TSNSContext&>(*context);
            if (TextAt(DictAt(status.Node.get(), "text"), "text") == text)
                return true;
        }
        return false;
    }
};

TEST_F(ScheduleTest, ScheduleEditCancelAndSeeADuePostInTheTimeline) {
    TMainForm& form = Open();
    SignIn(form.LoginSina);
    m_asked.clear();
    TTimelinePage& page = *Find<TTimelinePage>(form, "TimelinePage");
    TScheduleList& list = *page.ScheduleList;
    EXPECT_TRUE(list.isHidden());
    EXPECT_EQ(page.btnUpdateStatusSchedule->accessibleName(), "定时发表");

    // Whole minutes, as the picker offers them, an hour and two ahead.
    const QDateTime start = TScheduleDialog::Earliest();
    Schedule(form, "一小时后发出", start.addSecs(3600));
    ASSERT_EQ(list.Rows().size(), 1u) << Texts().size();
    EXPECT_FALSE(list.isHidden());
    EXPECT_TRUE(page.frmUpdateStatus->isHidden()) << "the composer folds away once it is kept";
    EXPECT_EQ(list.Rows()[0].Text, "一小时后发出");
    EXPECT_EQ(list.Rows()[0].When, start.addSecs(3600));
    EXPECT_EQ(list.Rows()[0].State, "pending");
    Schedule(form, "两小时后发出", start.addSecs(7200));
    ASSERT_EQ(list.Rows().size(), 2u);
    const std::string first = list.Rows()[0].ID;
    const std::string second = list.Rows()[1].ID;

    // Each row's buttons carry names and take the keyboard's focus.
    for (const std::string& id : {first, second}) {
        for (const char* name : {"btnEditScheduled", "btnCancelScheduled"}) {
            QPushButton* button = RowButton(list, id, name);
            ASSERT_NE(button, nullptr) << name;
            EXPECT_FALSE(button->accessibleName().isEmpty());
            EXPECT_TRUE(button->focusPolicy() & Qt::TabFocus);
        }
    }

    // The first edited: new text, half an hour later.
    AnswerDialog([&](TScheduleDialog& d) {
        ASSERT_NE(d.edtText, nullptr);
        EXPECT_EQ(d.edtText->toPlainText(), "一小时后发出");
        d.edtText->setPlainText("改过的一条");
        d.edtWhen->setDateTime(TScheduleDialog::WallClock(start.addSecs(5400)));
    });
    RowButton(list, first, "btnEditScheduled")->click();
    ASSERT_EQ(list.Rows().size(), 2u);
    EXPECT_EQ(list.Rows()[0].ID, first);
    EXPECT_EQ(list.Rows()[0].Text, "改过的一条");
    EXPECT_EQ(list.Rows()[0].When, start.addSecs(5400));

    // The second cancelled.
    RowButton(list, second, "btnCancelScheduled")->click();
    ASSERT_EQ(list.Rows().size(), 1u);
    EXPECT_EQ(list.Rows()[0].ID, first);
    EXPECT_TRUE(Texts().empty()) << Texts().front().toStdString();

    // One due in two seconds (this relay lets it through so close): after its time a refresh
    // shows it in the timeline and no longer in the list.
    const QDateTime due = QDateTime::currentDateTimeUtc().addSecs(2);
    const TPostOutcome kept =
        PostStatus(*CurrentAccount,
                   {.Text = "到时发出", .ScheduledAt = due.toString(Qt::ISODate).toStdString()});
    ASSERT_EQ(kept.Result, TPostResult::Posted) << kept.Refusal;
    list.Refresh();
    ASSERT_EQ(list.Rows().size(), 2u);
    bool seen = false;
    for (int i = 0; i < 20 && !seen; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        page.btnTimelineRefresh->click();
        seen = ProcessUntil([&] { return TimelineHas(page, "到时发出"); });
    }
    EXPECT_TRUE(seen);
    EXPECT_TRUE(ProcessUntil([&] { return list.Rows().size() == 1; }));
    ASSERT_EQ(list.Rows().size(), 1u);
    EXPECT_EQ(list.Rows()[0].Text, "改过的一条");
}

// The picker offers times at least a minute ahead, on Beijing's clock, handed on in UTC.
TEST_F(ScheduleTest, ThePickerKeepsAMinuteAheadInBeijingTime) {
    TMainForm& form = Open();
    TScheduleDialog dialog(&form, QDateTime::currentDateTimeUtc());
    EXPECT_GE(dialog.When(), QDateTime::currentDateTimeUtc().addSecs(60));
    EXPECT_EQ(dialog.edtWhen->accessibleName(), "发表时间");
    // What the editor shows is Beijing's clock: 03:04 there on January 2nd is 19:04 UTC before.
    dialog.edtWhen->setMaximumDateTime(QDateTime(QDate(2031, 1, 1), QTime(0, 0), Qt::UTC));
    dialog.edtWhen->setDateTime(QDateTime(QDate(2030, 1, 2), QTime(3, 4), Qt::UTC));
    EXPECT_EQ(TScheduleDialog::UtcText(dialog.When()), "2030-01-01T19:04:00Z");
}

} // namespace
} // namespace quillet::test
