// What every local user sees of mbctl's command line while it runs
// (/proc/PID/cmdline, ps): never a password.
#ifndef MBPORT_TOOLS_VISIBLE_ARGS_H_
#define MBPORT_TOOLS_VISIBLE_ARGS_H_

namespace mb {

// Masks, in place in the process's own argument memory, any password in
// the value of --db (as "--db VALUE" or "--db=VALUE"): the value is
// overwritten with its masked form, cut to the value's length, and the rest
// of the value with NULs. Returns whether a password was masked. The caller
// parses a copy of the arguments made before.
bool HidePasswordsInArgs(int argc, char** argv);

}  // namespace mb

#endif  // MBPORT_TOOLS_VISIBLE_ARGS_H_
