#include "views/ViewerFactory.h"

#include "core/Global.h"
#include "views/CustomViewFrame.h"

#include <QLayout>
#include <QPointer>
#include <QVBoxLayout>
#include <map>
#include <string>

namespace quillet {

namespace {

std::map<std::string, TViewerFrameClass, std::less<>>& Registry() {
    static std::map<std::string, TViewerFrameClass, std::less<>> registry;
    return registry;
}

} // namespace

void RegisterViewerClass(std::string_view name, TViewerFrameClass create) {
    Registry()[std::string(name)] = std::move(create);
}

void UnregisterViewerClass(std::string_view name) {
    const auto found = Registry().find(name);
    if (found != Registry().end())
        Registry().erase(found);
}

const TViewerFrameClass* FindViewerClass(std::string_view name) {
    const auto found = Registry().find(name);
    return found == Registry().end() ? nullptr : &found->second;
}

TCustomViewerFrame* CreateViewer(QWidget* sheet, TViewerKind kind, const TNode* node) {
    if (kind >= ViewerClassNames.size())
        throw EConvertError("unknown viewer kind " + std::to_string(kind));
    const std::string_view name = ViewerClassNames[kind];
    const TViewerFrameClass* found = FindViewerClass(name);
    if (!found)
        throw EConvertError("Class " + std::string(name) + " not found");
    // A frame fills itself while it is constructed, and filling waits: other handlers run and
    // may close the sheet or change the registry. The frame is built from a copy of its class
    // without an owner, so nothing can destroy it half-built, and joins the sheet afterwards.
    const TViewerFrameClass create = *found;
    const QPointer<QWidget> sheetGuard(sheet);
    std::unique_ptr<TCustomViewerFrame> frame(create(nullptr, node));
    if (!sheetGuard)
        return nullptr;
    frame->setParent(sheet);
    if (!sheet->layout()) {
        auto* layout = new QVBoxLayout(sheet);
        layout->setContentsMargins(0, 0, 0, 0);
    }
    sheet->layout()->addWidget(frame.get());
    return frame.release();
}

} // namespace quillet
