// The durable write of a whole file: temporary file, sync, rename, sync of the folder.
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/base.hpp"

namespace tarnwell::base {

std::string_view DurableWriteError::Call() const {
  switch (step) {
    case DurableStep::kWrite:
      return "write";
    case DurableStep::kSync:
      return "fsync";
    case DurableStep::kClose:
      return "close";
    case DurableStep::kRename:
      return "rename";
  }
  return "write";
}

DurableWriteError WriteFileDurably(UniqueFd fd, const std::string& tmp, const std::string& path,
                                   std::string_view data) {
  // A file left after a failure is partial: it could only mislead whoever finds it, and it
  // would hold on to the space that a full disk is short of.
  auto fail = [&](DurableStep step, int code) {
    (void)::unlink(tmp.c_str());
    return DurableWriteError{step, code};
  };
  if (Error err = WriteAll(fd.get(), data)) return fail(DurableStep::kWrite, err.Errno());
  if (RetryOnEintr([&] { return ::fsync(fd.get()); }) != 0) return fail(DurableStep::kSync, errno);
  // Never retried: Linux releases the descriptor even when close reports EINTR, and a second
  // close could hit a descriptor another thread has just been given.
  if (::close(fd.release()) != 0) return fail(DurableStep::kClose, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return {DurableStep::kRename, errno};
  SyncFolderOf(path);
  return {};
}

}  // namespace tarnwell::base
