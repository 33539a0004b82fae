// SPDX-License-Identifier: Apache-2.0
// Process entry: runs gc and turns a failed runtime call into its report on standard error, and
// memory that ran out or an exception escaping from a library (Thrust, OpenCV) into one line
// "gc: error: ..."; status 1 either way.
#include "driver/driver.h"

#include <csignal>
#include <exception>
#include <iostream>
#include <new>
#include <string>

int main(int argc, char** argv)
{
    // Past a file-size limit a write then fails with EFBIG, which gc reports, in place of SIGXFSZ
    // ending the process part-way through the output.
    std::signal(SIGXFSZ, SIG_IGN);
    try {
        return gcMain(argc, argv);
    } catch (const gc::resource_error& e) {
        // A failed runtime call: its two-line report as it stands; memory that ran out, as an error.
        const std::string report = e.what();
        std::cerr << (report.rfind("CUDA error at: ", 0) == 0 ? "" : "gc: error: ") << report << std::endl;
    } catch (const std::bad_alloc&) {
        std::cerr << "gc: error: out of memory" << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "gc: error: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "gc: error: unknown exception" << std::endl;
    }
    return kExitRuntimeFailure;
}
