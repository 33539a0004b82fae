// Process entry: runs gc and turns an exception escaping from a library (Thrust, OpenCV, an
// allocation) into one line on standard error and exit status 1.
#include "driver/driver.h"

#include <exception>
#include <iostream>

int main(int argc, char** argv)
{
    try {
        return gcMain(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "gc: error: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "gc: error: unknown exception" << std::endl;
    }
    return kExitRuntimeFailure;
}
