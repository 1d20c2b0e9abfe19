#include "widgets/Translation.h"

#include <QCoreApplication>
#include <string>

namespace quillet {

QString Translated(std::string_view chinese) {
    return QCoreApplication::translate("quillet", std::string(chinese).c_str());
}

} // namespace quillet
