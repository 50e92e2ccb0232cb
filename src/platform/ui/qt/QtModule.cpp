// The entry point of the Qt front end's module.

#include "platform/ui/QtModule.h"

#include "platform/ui/qt/QtFrontEnd.h"

#ifndef VUTRA_VERSION_TEXT
#error "the module is built with the program's version"
#endif

extern "C" {

const char vutra_qt_module_version[] = VUTRA_VERSION_TEXT;

vutra::ui::FrontEnd* vutra_qt_front_end(int* argc, char** argv) {
    vutra::ui::routeToolkitMessages();
    if (!vutra::ui::displayUsable(*argc, argv)) return nullptr;
    return new vutra::ui::QtFrontEnd(*argc, argv);
}
}
