#pragma once

namespace kivo {
namespace plugins {
namespace resources {

// Initialises DevIL, once for the process: it keeps process-wide state,
// which a second plug-in object must not reset.
void initialiseDevil();

// Whether DevIL is initialised, by the plug-in or by a host that called
// ilInit itself. Until it is, DevIL reads images through null function
// pointers: the first image it is given ends the process with SIGSEGV.
bool devilInitialised();

} // namespace resources
} // namespace plugins
} // namespace kivo
