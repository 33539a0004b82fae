// SPDX-License-Identifier: Apache-2.0
// Process entry: runs gc and turns a failed runtime call into its report on standard error, and
// memory that ran out or an exception escaping from a library (Thrust, OpenCV) into one line
// "gc: error: ..."; status 1 either way. An interrupted write leaves no temporary file.
#include "driver/atomic_write.h"
#include "driver/driver.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <new>
#include <string>

#include <unistd.h>

namespace {

// For gc's own tests of interrupted writes, and nothing else: when the environment variable
// GC_TEST_HOLD_TEMPORARY_FD names a descriptor, gc writes one byte to it as soon as the temporary
// file beside GC.bmp exists, then waits there until a signal ends it, so that a test can send
// that signal at a known point. Unset (any normal run), it changes nothing.
int holdDescriptor = -1;

void holdTemporary()
{
    const char byte = 't';
    if (write(holdDescriptor, &byte, 1) != 1) return;
    for (;;) pause();
}

void installTestHold()
{
    const char* text = std::getenv("GC_TEST_HOLD_TEMPORARY_FD");
    if (text == nullptr || *text == '\0') return;
    char* end = nullptr;
    const long fd = std::strtol(text, &end, 10);
    if (*end != '\0' || fd < 0 || fd > 1023) return;
    holdDescriptor = int(fd);
    onTemporaryCreated(holdTemporary);
}

// A worker's failure is ending the process (endWorkerFailuresWithStatus): nothing more to do here.
[[noreturn]] void waitForTheEnd()
{
    for (;;) pause();
}

} // namespace

int main(int argc, char** argv)
{
    // Past a file-size limit a write then fails with EFBIG, which gc reports, in place of SIGXFSZ
    // ending the process part-way through the output.
    std::signal(SIGXFSZ, SIG_IGN);
    // Ctrl-C, kill and a closed terminal end gc as before, without a ".GC.bmp.XXXXXX" left behind.
    removeTemporaryOnSignals();
    installTestHold();
    endWorkerFailuresWithStatus();
    int status = kExitRuntimeFailure;
    std::string report; // the failure's line, when gcMain throws
    try {
        status = gcMain(argc, argv);
    } catch (const gc::resource_error& e) {
        // A failed runtime call: its two-line report as it stands; memory that ran out, as an error.
        report = e.what();
        if (report.rfind("CUDA error at: ", 0) != 0) report = "gc: error: " + report;
    } catch (const std::bad_alloc&) {
        report = "gc: error: out of memory";
    } catch (const std::exception& e) {
        report = std::string("gc: error: ") + e.what();
    } catch (...) {
        report = "gc: error: unknown exception";
    }
    if (!claimProcessEnd()) waitForTheEnd();
    if (!report.empty()) std::cerr << report << std::endl;
    noteProcessStatus(status);
    if (status == kExitRuntimeFailure) {
        // The run failed part-way (memory, a thread, the runtime): workers may still be starting,
        // and the exit's destruction of the scheduler under them would end the process with a
        // second report or an abort. Nothing is left to write or close: end here.
        std::cout.flush();
        std::fflush(nullptr);
        _exit(status);
    }
    return status;
}
