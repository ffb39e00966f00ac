// Reading a source file's bytes without the R API, so that any thread may do
// it: the checks (what kind of file, how large) come before the bytes, and a
// refusal carries its reason in words, ready to follow the file's name.
#ifndef QUILLMOSS_FILE_READ_H
#define QUILLMOSS_FILE_READ_H

#include <cstddef>

enum file_read_status {
  FILE_READ_OK = 0,
  FILE_READ_MISSING,      // no such file (or a link that leads nowhere)
  FILE_READ_NOT_REGULAR,  // a directory, a FIFO, a socket, a block device
  FILE_READ_TOO_LARGE,    // more bytes than the limit
  FILE_READ_WOULD_BLOCK,  // a device with nothing to read now (a terminal)
  FILE_READ_FAILED,       // the system refused: permission, I/O error, ...
  FILE_READ_NO_MEMORY
};

struct file_read_result {
  file_read_status status;
  // FILE_READ_OK: the bytes, from std::malloc (the caller frees them with
  // std::free; never nullptr, even for an empty file) and their count.
  unsigned char *data;
  size_t size;
  // FILE_READ_TOO_LARGE: the file's size when the system gave it before the
  // read (a regular file), -1 when it only showed by reading past the limit.
  double size_found;
  // Any failure: why, worded to follow `File "<path>" `, without a full stop.
  char why[256];
};

// The whole content of the file at `path` (a name for the system, not
// expanded), at most `limit` bytes. Never blocks: the file is opened with
// O_NONBLOCK, and what it is comes from fstat() of what was opened. Regular
// files are read to their end, whatever size they claim (files under /proc
// claim 0); character devices until they have no more or pass the limit; FIFOs,
// sockets, block devices and directories are refused. True for FILE_READ_OK.
bool file_read(const char *path, size_t limit, file_read_result *result);

#endif
