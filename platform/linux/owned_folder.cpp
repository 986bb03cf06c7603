#include "platform/owned_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "platform/linux/descriptor.h"

namespace fs = std::filesystem;

namespace {

// Held through a file rather than the folder itself: a network file system shares the locks of
// files opened for writing with its other machines, but not those of folders.
constexpr const char* LOCK_FILE = ".lock";

// A new folder can be taken for an abandoned one in the moment before its lock is held; it is
// then made again under another name.
constexpr int CREATE_TRIES = 5;

// Whether `path` still names the folder open at `folder`.
bool still_at(const fs::path& path, int folder) {
  struct stat named {};
  struct stat open {};
  return ::lstat(path.c_str(), &named) == 0 && ::fstat(folder, &open) == 0 &&
         named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

// The lock of the folder open at `folder`, its file made when missing (only when it is new with
// O_EXCL); none when another holds it or the file cannot be opened.
Descriptor take_lock(int folder, int create_flags) {
  Descriptor lock(
      ::openat(folder, LOCK_FILE, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_CREAT | create_flags, 0600));
  if (lock.get() >= 0 && ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) lock.reset();
  return lock;
}

// Removes the folder at `path`, whose lock the caller holds. The lock file goes last: a program
// that made the folder and finds no lock file in it then makes its own, and the folder stays
// with that program, since it is no longer empty.
void remove_locked_folder(const fs::path& path, int folder) {
  std::error_code error;
  for (fs::directory_iterator entry(path, error), end; !error && entry != end;
       entry.increment(error)) {
    std::error_code ignored;
    if (entry->path().filename() != LOCK_FILE) fs::remove_all(entry->path(), ignored);
  }
  ::unlinkat(folder, LOCK_FILE, 0);
  fs::remove(path, error);
}

std::string system_text(int error) { return std::system_category().message(error); }

}  // namespace

OwnedFolder::OwnedFolder(OwnedFolder&& other) noexcept
    : path_(std::move(other.path_)),
      folder_(std::exchange(other.folder_, -1)),
      lock_(std::exchange(other.lock_, -1)) {}

OwnedFolder::~OwnedFolder() {
  if (lock_ < 0) return;
  if (still_at(path_, folder_)) {
    remove_locked_folder(path_, folder_);
  } else {
    ::unlinkat(folder_, LOCK_FILE, 0);
  }
  ::close(lock_);
  ::close(folder_);
}

Result<OwnedFolder> create_owned_folder(const std::string& prefix) {
  std::string failure;
  for (int tries = 0; tries < CREATE_TRIES; ++tries) {
    std::string path = prefix + "XXXXXX";
    // mkdtemp makes the folder with mode 0700 under a name that nothing held.
    if (::mkdtemp(path.data()) == nullptr) {
      return Error{"Could not create " + path + ": " + system_text(errno)};
    }
    Descriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    Descriptor lock = folder.get() < 0 ? Descriptor() : take_lock(folder.get(), O_EXCL);
    const int error = errno;
    if (lock.get() >= 0 && still_at(path, folder.get())) {
      return OwnedFolder(std::move(path), folder.release(), lock.release());
    }
    failure = "Could not create " + path + ": " + system_text(error);
  }
  return Error{failure};
}

void remove_unless_owned(const fs::path& path) {
  Descriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) {
    // A link or a file: never a folder that a program owns.
    std::error_code ignored;
    if (errno == ELOOP || errno == ENOTDIR) fs::remove(path, ignored);
    return;
  }
  if (Descriptor lock = take_lock(folder.get(), 0); lock.get() >= 0) {
    remove_locked_folder(path, folder.get());
  }
}
