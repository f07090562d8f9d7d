/* Prints libmodel's answers for one model as JSON, so that the router tests can check the
 * sample descriptions against the library: {"label_mac_path", "vantra", "sim", "sim_count",
 * "port_kind", "ports"} (the last two null when the model has no row in the port tables). */
#include <stdio.h>
#include <string.h>

#include "libmodel.h"

static void print_text(const char* text) {
    if (text == NULL) {
        fputs("null", stdout);
    } else {
        printf("\"%s\"", text);
    }
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: libmodel_probe MODEL\n");
        return 2;
    }
    const char* model = argv[1];
    fputs("{\"label_mac_path\": ", stdout);
    print_text(get_label_mac_port(model));
    printf(", \"vantra\": %d, \"sim\": %d, \"sim_count\": %d, \"port_kind\": ", is_vantra_compatible(model),
           has_sim(model), get_sim_count_for_model(model));
    const model_interface_mapping_t* kind = model_interface_mapping;
    while (kind->model != NULL && strcmp(kind->model, model) != 0) ++kind;
    if (kind->model != NULL) {
        printf("%d", (int)kind->kind);
    } else {
        fputs("null", stdout);
    }
    fputs(", \"ports\": ", stdout);
    const port_mapping_t* row = port_mapping;
    while (row->model != NULL && strcmp(row->model, model) != 0) ++row;
    if (row->model != NULL) {
        fputs("[", stdout);
        for (int i = 0; i < LIBMODEL_MAX_PORTS && row->ports[i] != NULL; ++i) {
            if (i > 0) fputs(", ", stdout);
            print_text(row->ports[i]);
        }
        fputs("]", stdout);
    } else {
        fputs("null", stdout);
    }
    fputs("}\n", stdout);
    return 0;
}
