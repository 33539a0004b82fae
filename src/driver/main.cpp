// Process entry: runs gc and turns an exception escaping from a library (Thrust, OpenCV, an
// allocation) into one line on standard error and exit status 1.
#include "driver/driver.h"

#include <csignal>
#include <exception>
#include <iostream>

int main(int argc, char** argv)
{
    // Past a file-size limit a write then fails with EFBIG, which gc reports, in place of SIGXFSZ
    // ending the process part-way through the output.
    std::signal(SIGXFSZ, SIG_IGN);
    try {
        return gcMain(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "gc: error: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "gc: error: unknown exception" << std::endl;
    }
    return kExitRuntimeFailure;
}
