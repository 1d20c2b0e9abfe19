#pragma once

#include <QWidget>

class QPushButton;

namespace quillet {

class TUserViewer;

// The my-info page (the contents of tabMyInfo): the current account's profile and statuses,
// fetched when "刷新" is clicked.
class TMyInfoPage : public QWidget {
    Q_OBJECT
public:
    explicit TMyInfoPage(QWidget* parent = nullptr);

    void btnUpdateMyInfoClick();
    // Shows nobody's information (signed out).
    void Clear();

private:
    QPushButton* btnUpdateMyInfo;
    TUserViewer* MyInfoViewer;
};

} // namespace quillet
