/* UCI over the system bus: a generic bus call and the uci service's set, add, commit and delete.
 * Every function returns 0 or a bus status code (see ubus_strerror of the bus library). */
#ifndef UCILINK_H
#define UCILINK_H

#ifdef __cplusplus
extern "C" {
#endif

/* Calls method of object with the JSON object text args (null: no arguments) over the bus at
 * socket (null: the default socket). *reply receives the reply's JSON text, allocated with malloc
 * for the caller to free, or null when the reply carried no data. */
int ubus_call(const char* socket, const char* object, const char* method, const char* args,
              char** reply);

/* values_json is one section as a JSON object: ".name" the section, the other members options. */
int ubus_uci_set(const char* config, const char* values_json);

/* Adds a section of type ".type" (renamed to ".name" when given) and sets its options. */
int ubus_uci_add(const char* config, const char* values_json);

/* Commits the configuration's pending changes and has the system reload its configuration. */
int ubus_uci_commit(const char* config);

/* Deletes the section "name" (else ".name"), or only its options listed in "options". */
int ubus_uci_delete(const char* config, const char* values_json);

#ifdef __cplusplus
}
#endif

#endif
