// The reference for the daemon's memory and size: a C++ program that only waits, built and linked
// with the daemon's flags, so that the C and C++ runtime pages count on both sides.
#include <unistd.h>

#include <iostream>

int main() {
    std::cout << "ready" << std::endl;
    pause();  // until SIGTERM
}
