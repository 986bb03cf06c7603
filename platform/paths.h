// Where the running program lives and where it keeps per-user data. Errors carry a text for the
// user; nothing here creates a folder.
#pragma once

#include <filesystem>

#include "core/result.h"

// The running executable, with symbolic links resolved.
Result<std::filesystem::path> executable_path();

// The application's resource folder: the executable's folder.
Result<std::filesystem::path> resource_dir();

// The per-user local data folder of the application: the platform's per-user data folder joined
// with the application identifier "com.brimsto.desktop".
Result<std::filesystem::path> local_data_dir();
