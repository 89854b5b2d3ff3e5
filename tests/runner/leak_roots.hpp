// Roots of the leak check in sanitizer builds. The executable's .data is mostly the
// undefined-behaviour checker's per-site records and type names, each padded with the
// address checker's redzones: a few hundred MB that hold no heap pointer, yet the leak
// checker read them at every process end, most of a test child's cost. The binary asks the
// checker to skip global data (use_globals=0) and registers the roots itself: every writable
// segment of every loaded module, but within the executable's .data only its named objects.
// A root missed here can only add a reported leak, never hide one.
#pragma once

namespace hd::test {

// Reads the executable's symbol table; done once before the first fork so that children
// inherit the result. Safe to skip: registerLeakRoots() then does it.
void prepareLeakRoots();

// Registers the roots for the coming leak check (once per process; later calls do nothing).
// Call right before the check, so that modules loaded meanwhile are covered.
void registerLeakRoots();

}  // namespace hd::test
