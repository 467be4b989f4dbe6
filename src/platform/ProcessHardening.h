#pragma once

// Protections of the running process, one implementation per system.
namespace lectaro::platform {

// Keeps the process from writing a core dump (and, where the system ties the two together, from
// being read by a debugger of the same user), as password managers do: a dump would hold the
// session token and the student's text. Release builds call it first thing in main().
void disableCoreDumps();

} // namespace lectaro::platform
