// One file of the streamed trace: made new in the run's folder (never
// through a link, never over a name that exists), written in whole chunks
// only, never past the process's file size limit, and removed later only
// while it is still the file made here.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Everything here is the library's own: addressed directly, never through
// the GOT.
#pragma GCC visibility push(hidden)
namespace m3dtools {

class TraceFile {
 public:
  TraceFile() = default;
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;
  ~TraceFile() { close(); }

  // 0, or the errno of the failure: EEXIST when anything is at the name (a
  // file, a link, a FIFO: none is opened).
  int create(int folder_fd, const char* name);
  bool is_open() const { return fd_ >= 0; }
  // Appends all of `data` or, on a failure, nothing: a write that would
  // cross the file size limit (read anew each time) is not made (EFBIG), and
  // what a failing write left is cut off again; EBADF once the descriptor
  // no longer names the file made. 0 or errno.
  int append(const char* data, std::size_t size);
  // Cuts the file back to `size` bytes (to its last whole, balanced part).
  void cut(std::uint64_t size);
  std::uint64_t size() const { return size_; }
  // 0 or the errno a late failure reports at close (NFS, a full disk found
  // at write-back).
  int close();

  // The file as made, to tell later that a name still holds it.
  dev_t device() const { return device_; }
  ino_t inode() const { return inode_; }

 private:
  // Whether the descriptor still names the file made: a program that closes
  // every descriptor above 2 (as daemons do) and opens files of its own may
  // have been given its number. When it does not, the number is forgotten,
  // neither written, cut nor closed.
  bool still_ours();

  int fd_ = -1;
  std::uint64_t size_ = 0;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

// Removes `name` from the folder when it is still the file made there
// (`device`, `inode`); anything else under the name is left as it is.
bool remove_if_same(int folder_fd, const char* name, dev_t device, ino_t inode);

}  // namespace m3dtools
#pragma GCC visibility pop
