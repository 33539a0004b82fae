// SPDX-License-Identifier: Apache-2.0
// Replaces a file all at once: the bytes go to a new temporary file in the target's directory,
// which is renamed over the target only when every byte is written and the file closed.
#pragma once

#include <cstddef>

// Writes `size` bytes from `data` to `path`, replacing any file there. The new file's mode is
// 0666 less the umask, as for any file created. On failure (no room, a file-size limit, no
// permission, a directory in the way) returns false, leaves `path` as it was and removes the
// temporary file. A process that must survive a file-size limit ignores SIGXFSZ, so that the
// write fails with EFBIG in place of the signal ending the process.
bool writeFileAtomically(const char* path, const void* data, size_t size);

// Makes SIGINT, SIGTERM and SIGHUP remove the temporary file that writeFileAtomically is writing
// before they end the process as they would have: the handler only unlinks the temporary's name,
// kept ready in a static buffer, then restores the signal's default action and raises it again.
// A signal that the process ignores (a shell's background job, nohup) stays ignored. One
// temporary is tracked at a time: a write that starts while another is in progress is not covered.
void removeTemporaryOnSignals();

// Removes the temporary file that writeFileAtomically is writing, if any, with unlink alone: for a
// process about to end on its own terms (_exit) from any thread.
void removeTemporaryNow();

// For tests of that handling: `hook`, when not null, is called once each temporary file exists,
// before anything is written to it.
void onTemporaryCreated(void (*hook)());
