#pragma once
// Start-up tidying of the data folder: what a crash in the middle of an atomic write leaves behind.

namespace qd {

// Removes the temporary files of atomic replacements that never reached their rename: the names the
// stores give their temporary files, in the data folder and in each run's folder, and only those.
// Gives the runs folder mode 0700 like the data folder. Run only while holding the data-folder lock,
// before anything writes; failures are logged and skipped.
void tidy_data_dir();

}  // namespace qd
