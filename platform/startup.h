// Process start-up for the command-line programs: what an application
// framework would set up before the program's own work begins.
#ifndef MBPORT_PLATFORM_STARTUP_H_
#define MBPORT_PLATFORM_STARTUP_H_

namespace mb {

// Makes sure descriptors 0 to 2 are open (on /dev/null if they were not),
// so that no file the program opens can land on standard output; ignores
// SIGPIPE, so a closed output shows as a failed write instead of killing
// the process; and buffers standard output fully. Returns false when any of
// this cannot be done.
[[nodiscard]] bool InitApplicationFramework();

}  // namespace mb

#endif  // MBPORT_PLATFORM_STARTUP_H_
