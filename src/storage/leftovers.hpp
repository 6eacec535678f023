#pragma once
// Start-up tidying of the data folder: what a crash in the middle of an atomic write leaves behind.
#include <cstdint>
#include <stop_token>

#include "storage/run_stamps.hpp"

namespace qd {

// Removes the temporary files of atomic replacements that never reached their rename in the data folder
// itself (settings, favourites, indexes), and gives the runs folder mode 0700 like the data folder. Run
// only while holding the data-folder lock, before anything writes; failures are logged and skipped.
void tidy_data_dir();

// The same for every run's folder (records and a fork's copied log), which opens every run folder and so
// runs in the background once the process serves: a temporary file this process made since
// `started_nanos` (its pid in the name) is a write in progress and stays. A stop request ends it before the
// next run folder: each removal stands alone, and a later start sweeps what is left. With `stamps`, a
// folder whose stamp is kept as clean is passed over unread, and each folder read has its stamp kept
// when nothing was left in it (and dropped otherwise); whether that changed `stamps`.
bool sweep_run_leftovers(uint64_t own_pid, uint64_t started_nanos, std::stop_token stop = {},
                         RunStampMap* stamps = nullptr);

}  // namespace qd
