// A module file for LoadLibraryW: one export.
extern "C" __attribute__((visibility("default"))) int Win32TestModuleAnswer() { return 4711; }
