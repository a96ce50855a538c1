#include "PanelInputFuzz.h"

// Built twice: tum_fuzz_panel with the real terminal widget, and
// tum_fuzz_panel_fast (TUM_FUZZ_FAST) with the string terminal.
#ifdef TUM_FUZZ_FAST
constexpr FuzzTerminal kTerminal = FuzzTerminal::String;
#else
constexpr FuzzTerminal kTerminal = FuzzTerminal::Widget;
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return fuzzPanelInput(data, size, kTerminal);
}
