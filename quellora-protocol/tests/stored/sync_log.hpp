#pragma once

// Every fsync of a test program, recorded by the path it synced, so a test can
// see that a file and its folder reached the disk. Linking the
// `quellora_protocol_sync_log` target puts its own fsync in the C library's
// place for the whole program; it records and then syncs as usual.

#include <filesystem>
#include <vector>

namespace stored_test {

// The files and folders synced since the last `forget_syncs`, in order, as the
// system names them (symbolic links resolved).
std::vector<std::filesystem::path> syncs();
void forget_syncs();

}  // namespace stored_test
