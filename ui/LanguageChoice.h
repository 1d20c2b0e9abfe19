#pragma once

#include <QWidget>

class QComboBox;

namespace quillet {

// The language choice on the my-info page: Chinese, English or the system's language, written
// to [UI] Language of Main.INI at once and in force from the next start (the label says so).
class TLanguageChoice : public QWidget {
    Q_OBJECT
public:
    explicit TLanguageChoice(QWidget* parent = nullptr);

    QComboBox* cbLanguage;

private:
    void Chosen(int index);
};

} // namespace quillet
