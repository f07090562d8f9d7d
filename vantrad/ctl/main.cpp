// vantractl: the operator's view of the overlay daemon on the router (see ctl/cli.h).
#include <span>

#include "ctl/cli.h"

int main(int argc, char** argv) {
    return vantra::ctl::run(std::span<const char* const>(argv + 1, argc - 1));
}
