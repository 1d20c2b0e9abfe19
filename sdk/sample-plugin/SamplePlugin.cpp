// A plug-in that describes itself and registers one class, TSamplePlugin, whose objects hold a
// greeting.
#include <quillet/plugin.h>

namespace {

struct TSampleGreeter {
    const char* Greeting;
};

void* CreateGreeter() {
    return new TSampleGreeter{"你好，Quillet！"};
}

void DestroyGreeter(void* object) {
    delete static_cast<TSampleGreeter*>(object);
}

const QuilletPluginClass TSamplePlugin = {"TSamplePlugin", CreateGreeter, DestroyGreeter};

} // namespace

QUILLET_REGISTER_CLASS(TSamplePlugin)

extern "C" QUILLET_PLUGIN_EXPORT void Info(QuilletPluginInfo** info) {
    (*info)->Author = "Quillet 开发组";
    (*info)->Description = "示例插件：说明插件如何描述自己，并登记一个类。";
    (*info)->ClassName = "TSamplePlugin";
    (*info)->Name = "示例插件";
}
