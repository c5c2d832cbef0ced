// Opening a file that a setting names for appending output (trace marker,
// log file), so that what the setting points at can neither hang the process
// nor make it create files elsewhere.
#pragma once

namespace kx_platform {

// Opens `path` write-only for appending, close-on-exec: an existing regular
// file (through a symlink only with `follow_symlink`), or, with `create`, a
// new one made in place (never through a symlink, dangling or not). The open never blocks, so a
// FIFO without a reader cannot stall it, and anything but a regular file
// (FIFO, device, socket, directory) is refused. Returns the descriptor, or -1.
int open_output_file(const char* path, bool create, bool follow_symlink);

}  // namespace kx_platform
