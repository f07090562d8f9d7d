/* Facts about the router's board model: label MAC file, overlay support, SIM slots, port tables. */
#ifndef LIBMODEL_H
#define LIBMODEL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LIBMODEL_MAX_PORTS 10
#define LIBMODEL_EXPORT __attribute__((visibility("default")))

/* kind 1: ports are read from the switch (swconfig); 0 or 2: from each network device's speed. */
typedef struct {
    const char* model;
    int32_t kind;
} model_interface_mapping_t;

/* The port list stops at the first null entry or after LIBMODEL_MAX_PORTS names. */
typedef struct {
    const char* model;
    const char* ports[LIBMODEL_MAX_PORTS];
} port_mapping_t;

/* Both tables end with a row whose model is null. */
LIBMODEL_EXPORT extern const model_interface_mapping_t model_interface_mapping[];
LIBMODEL_EXPORT extern const port_mapping_t port_mapping[];

/* Path of the file whose first line is the label MAC address; null for an unknown model. */
LIBMODEL_EXPORT const char* get_label_mac_port(const char* model);
/* Non-zero when the model runs the overlay daemon. */
LIBMODEL_EXPORT int is_vantra_compatible(const char* model);
/* Non-zero when the model has SIM slots. */
LIBMODEL_EXPORT int has_sim(const char* model);
/* Number of SIM slots; negative for an unknown model. */
LIBMODEL_EXPORT int get_sim_count_for_model(const char* model);

#ifdef __cplusplus
}
#endif

#endif
