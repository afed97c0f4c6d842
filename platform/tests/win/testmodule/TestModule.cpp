// Exports one unmangled function whose fixed answer proves the lookup worked.
extern "C" __attribute__((visibility("default"))) int CwTestModuleAnswer() { return 42; }
