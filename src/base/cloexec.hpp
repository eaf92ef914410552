#pragma once
// Marking a descriptor close-on-exec after the fact, for descriptors opened by a library
// that offers no flag for it (the networking library's sockets and accepted connections).

namespace quarn_base {

// Sets FD_CLOEXEC on `fd`; false when the descriptor flags cannot be read or written.
bool set_cloexec(int fd);

}  // namespace quarn_base
