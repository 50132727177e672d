// Start-up helpers of zodere4-server: where its default settings are, and
// holding the trace written before the trace file is open.
#pragma once

#include <string>

namespace zs {

// Base name (no ".conf") of the settings read without -c: the demo site's for
// the program in the build tree it was built in, the installed system's
// settings for any other copy.
std::string ajustes_por_defecto();

// Keeps standard output in memory from construction until devolver(), so
// the library's trace of reading the settings can go to the trace file once
// that is open.  If memory cannot be had, output goes where it went before.
class SalidaRetenida {
public:
    SalidaRetenida();
    ~SalidaRetenida();
    SalidaRetenida(const SalidaRetenida&) = delete;
    SalidaRetenida& operator=(const SalidaRetenida&) = delete;
    // Standard output is the original one again; what was written is kept.
    void devolver();
    // Writes what was kept onto the current standard output, then drops it.
    void volcar();

private:
    int guardada_ = -1;  // the original standard output while held
    int memoria_ = -1;   // memfd holding what was written meanwhile
};

}  // namespace zs
