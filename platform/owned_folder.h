// Folders that a running program owns: each made under a name that no other folder has held,
// and locked for as long as its owner holds it. Any program, on this machine or on another that
// shares the file system, tells a folder whose owner still runs from one that a program left
// when it ended, whatever their process ids and namespaces.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "core/result.h"

// A folder of this program's own, mode 0700, with its lock held. When the owner lets go, the
// folder is removed with its content; one that was renamed meanwhile stays where it went, and
// only the lock file (".lock") is taken out of it.
class OwnedFolder {
 public:
  OwnedFolder(OwnedFolder&& other) noexcept;
  OwnedFolder& operator=(OwnedFolder&&) = delete;
  ~OwnedFolder();

  const std::filesystem::path& path() const { return path_; }

 private:
  friend Result<OwnedFolder> create_owned_folder(const std::string& prefix);
  OwnedFolder(std::filesystem::path path, int folder, int lock)
      : path_(std::move(path)), folder_(folder), lock_(lock) {}

  std::filesystem::path path_;
  int folder_;  // follows the folder through a rename
  int lock_;
};

// Creates the folder `prefix` followed by six random letters and digits. Whatever already stands
// at a name, a link included, is never taken over.
Result<OwnedFolder> create_owned_folder(const std::string& prefix);

// Removes whatever stands at `path` (a link itself, never what it leads to) unless it is a folder
// whose owner still holds it.
void remove_unless_owned(const std::filesystem::path& path);
