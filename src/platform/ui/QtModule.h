#pragma once
// The Qt front end is a module of its own (vutra-qt.so) that the program loads only when a window
// is wanted, so that a run without one maps none of the toolkit. This is its one entry point.
// The module resolves the front end's own functions from the program that loads it.

namespace vutra::ui {
class FrontEnd;
}

extern "C" {
// The program's version the module was built with; the program loads only its own.
__attribute__((visibility("default"))) extern const char vutra_qt_module_version[];
// A new Qt front end, or null when the toolkit cannot open its display. `argc` must outlive it.
__attribute__((visibility("default"))) vutra::ui::FrontEnd* vutra_qt_front_end(int* argc, char** argv);
}

namespace vutra::ui {

inline constexpr const char* kQtModuleName = "vutra-qt.so";
inline constexpr const char* kQtModuleVersionSymbol = "vutra_qt_module_version";
inline constexpr const char* kQtModuleEntrySymbol = "vutra_qt_front_end";
using QtModuleEntry = FrontEnd* (*)(int* argc, char** argv);

}  // namespace vutra::ui
