/* Prints libmodel's answers for one model as JSON, so that the router tests can check the
 * sample descriptions against the library: {"label_mac_path", "vantra", "sim", "sim_count"}. */
#include <stdio.h>

#include "libmodel.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: libmodel_probe MODEL\n");
        return 2;
    }
    const char* path = get_label_mac_port(argv[1]);
    printf("{\"label_mac_path\": %s%s%s, \"vantra\": %d, \"sim\": %d, \"sim_count\": %d}\n",
           path ? "\"" : "", path ? path : "null", path ? "\"" : "", is_vantra_compatible(argv[1]),
           has_sim(argv[1]), get_sim_count_for_model(argv[1]));
    return 0;
}
