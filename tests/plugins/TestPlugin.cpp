// Plug-ins that go wrong in one way each; the variant is chosen by a definition at build time.
#include <quillet/plugin.h>
#include <stdexcept>

#if defined(TEST_PLUGIN_UnknownClass)
namespace {
// Registered, never unregistered: the client must drop it when it unloads the library.
const QuilletPluginClass ForgottenClass = {"TForgottenClass", nullptr, nullptr};
__attribute__((constructor)) void RegisterWithoutUnregistering() {
    QuilletRegisterClass(&ForgottenClass);
}
} // namespace
#endif

#if defined(TEST_PLUGIN_MissingSymbol)
extern "C" void QuilletTestNoSuchFunction();
#endif

#if defined(TEST_PLUGIN_NoInfo)
// Exported, but under another name.
extern "C" QUILLET_PLUGIN_EXPORT void Information(QuilletPluginInfo** info) {
    (*info)->Name = "无名";
}
#else
extern "C" QUILLET_PLUGIN_EXPORT void Info(QuilletPluginInfo** info) {
#if defined(TEST_PLUGIN_MissingSymbol)
    QuilletTestNoSuchFunction();
    (*info)->Name = "缺符号";
#elif defined(TEST_PLUGIN_ThrowingInfo)
    (*info)->Name = "异常";
    throw std::runtime_error("no information today");
#elif defined(TEST_PLUGIN_NullTexts)
    // Description and class name are left alone.
    (*info)->Author = nullptr;
    (*info)->Name = nullptr;
#elif defined(TEST_PLUGIN_UnknownClass)
    (*info)->Author = "测试";
    (*info)->Description = "没有登记的类";
    (*info)->ClassName = "TNoSuchClass";
    (*info)->Name = "无类插件";
#endif
}
#endif
