#pragma once
// Outside text that would do something if Tcl ever evaluated it: a command
// that sets the marker variable ::injected, a variable reference, and the
// characters that end a braced group, a quoted word or a command early. Running
// it would harm nothing; the marker shows that it ran.

#include <string>

#include "window/tk/interp.h"

namespace vorrelin::testing {

inline const std::string tcl_payload = "[set ::injected 1] $::tcl_platform(os) } \" ; \\";

// True when some text was evaluated as Tcl: the marker variable exists.
inline bool injected(tk::Interp& tk) {
    return tk("info", "exists", "::injected") != "0";
}

}  // namespace vorrelin::testing
