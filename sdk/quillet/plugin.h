/* The contract between the Quillet client and its plug-ins.
 *
 * A plug-in is a shared library whose file is named NAME.bpl in the client's plug-in folder. It
 * exports the C function Info, which describes the plug-in, and registers its classes in the
 * class registry of libquillet_plugin.so, which the client loads too, so both sides share one
 * registry. Usable from C and C++; see sdk/README.md. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define QUILLET_PLUGIN_EXPORT __attribute__((visibility("default")))

/* What Info fills: four texts, each zero-terminated UTF-8 that stays valid while the library is
 * loaded (string literals will do). A field the plug-in leaves alone reads as empty. */
typedef struct QuilletPluginInfo {
    const char* Author;      /* shown in the column "作者" */
    const char* Description; /* shown in the column "描述" */
    const char* ClassName;   /* the name of the plug-in's class in the class registry */
    const char* Name;        /* the display name, shown in the column "名称" */
} QuilletPluginInfo;

/* The entry point every plug-in exports under the name "Info". The argument is the address of
 * the client's pointer to a block the client owns; fill (*info)->Author and the others, and
 * neither change *info nor keep it. */
typedef void (*QuilletInfoProc)(QuilletPluginInfo** info);

/* A class a plug-in offers, found by its name. The client keeps the class with the plug-in's
 * record but makes no objects of it yet; Create and Destroy may be null. */
typedef struct QuilletPluginClass {
    const char* Name;              /* UTF-8, unique in the process */
    void* (*Create)(void);         /* a new object of the class */
    void (*Destroy)(void* object); /* releases an object Create made */
} QuilletPluginClass;

/* Registers a class under its Name. Returns 0, or -1 when the name is empty or already taken
 * by another class. Registering the same class twice is harmless. */
QUILLET_PLUGIN_EXPORT int QuilletRegisterClass(const QuilletPluginClass* pluginClass);
/* Removes a class registered earlier; unknown classes are ignored. */
QUILLET_PLUGIN_EXPORT void QuilletUnregisterClass(const QuilletPluginClass* pluginClass);
/* The class registered under a name (case-sensitive), null when there is none. */
QUILLET_PLUGIN_EXPORT const QuilletPluginClass* QuilletFindClass(const char* name);
/* For the client: removes every class whose descriptor lies in the library of a dlopen handle,
 * before the library is closed, so that no entry outlives its library. */
QUILLET_PLUGIN_EXPORT void QuilletUnregisterLibraryClasses(void* libraryHandle);

/* Registers a class (a QuilletPluginClass variable) when the library is loaded and removes it
 * when the library is unloaded. Use once per class, at file scope. */
#define QUILLET_REGISTER_CLASS(pluginClass)                                                        \
    __attribute__((constructor)) static void QuilletRegister_##pluginClass(void) {                 \
        QuilletRegisterClass(&pluginClass);                                                        \
    }                                                                                              \
    __attribute__((destructor)) static void QuilletUnregister_##pluginClass(void) {                \
        QuilletUnregisterClass(&pluginClass);                                                      \
    }

#ifdef __cplusplus
}
#endif
